#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::diag {

using boost::system::error_code;

/// Errors of the diagnostic log. Each message is the full text a fatal line prints.
enum class Error {
    ErrLevelName = 1,       // "log level: unknown name (want debug, info, warn or error)"
    ErrLevelOffset,         // "log level: bad offset (want a sign and decimal digits, such as +2)"
    ErrLogFilePermissions,  // "diagnostic log must be a regular file accessible only to its owner"
    ErrEventTooLarge,       // "diagnostic event too large"
};

/// The category of `Error`, named "diag".
const asiox::ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::diag

template <>
struct boost::system::is_error_code_enum<vantu::diag::Error> : std::true_type {};
