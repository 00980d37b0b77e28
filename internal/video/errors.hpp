#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::video {

/// Failures of the video segment transport. Besides these named values, every value from
/// `minStatus` to `maxStatus` is the HTTP status error for that code ("video: HTTP %d"),
/// made with `statusError`.
enum class Error {
    responseAuthError = 1001,  // "video: invalid response authentication"
    invalidTransportStream,    // "video: invalid transport stream"
    badServerAddress,          // "video: expected server host or host:port"
    badKeyLength,              // "video: invalid key length"
};

/// The range of HTTP status codes an error value can carry.
inline constexpr int minStatus = 100;
inline constexpr int maxStatus = 999;

/// The category "video". Its diagnostic reasons are "http_<code>" for status errors and
/// "response_authentication_failed" for unauthenticated answers.
const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

/// The error for an unexpected HTTP status (a status outside 100..999 is clamped to 999,
/// which the HTTP parser never lets through anyway).
boost::system::error_code statusError(int status) noexcept;

/// The status carried by a status error, or 0 for any other error.
int errorStatus(const boost::system::error_code& ec) noexcept;

}  // namespace vantu::video

template <>
struct boost::system::is_error_code_enum<vantu::video::Error> : std::true_type {};
