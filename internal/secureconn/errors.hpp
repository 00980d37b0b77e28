#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::secureconn {

enum class Error {
    ErrRecordTooLarge = 1,  // "secureconn: record exceeds MaxRecordPayload"
    ErrAuthentication,      // "secureconn: record authentication failed"
    ErrEmptyRecord,         // "secureconn: empty record"
    errCrypto,              // "secureconn: cipher setup failed"
};

const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::secureconn

template <>
struct boost::system::is_error_code_enum<vantu::secureconn::Error> : std::true_type {};
