#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::socks {

enum class Error {
    errUnsupported = 1,  // "socks: unsupported request"
    ErrCredentials,      // "socks: set both username and password, or neither"
    errProxyTarget,      // "proxy target requires a hostname and nonzero port"
};

/// The category of the proxy frontends; `message()` is the full text.
const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::socks

template <>
struct boost::system::is_error_code_enum<vantu::socks::Error> : std::true_type {};
