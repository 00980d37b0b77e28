#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::transport {

/// Failures of dialling a leg before any byte is sent.
enum class Error {
    errBadAddress = 1,  // "transport: address is not host:port"
    errNoAddress,       // "transport: no address for host"
};

const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::transport

template <>
struct boost::system::is_error_code_enum<vantu::transport::Error> : std::true_type {};
