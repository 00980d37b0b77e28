#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

namespace vantu::asiox {

using boost::system::error_code;

/// Errors of the runtime itself: contexts, deadlines and closed objects.
enum class Error {
    canceled = 1,      // "context canceled"
    deadlineExceeded,  // "context deadline exceeded"
    ioTimeout,         // "i/o timeout"
    closed,            // "use of closed network connection"
    closedPipe,        // "io: read/write on closed pipe"
    unexpectedEOF,     // "unexpected EOF": the input ended inside a fixed-size unit
};

const ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

/// True for the errors that end a wait because its context ended or its caller gave up.
bool isCancellation(const error_code& ec) noexcept;

/// True for every error that reports itself as a timeout (deadlines, i/o timeouts,
/// ETIMEDOUT, and package errors whose category says so).
bool isTimeout(const error_code& ec) noexcept;

}  // namespace vantu::asiox

template <>
struct boost::system::is_error_code_enum<vantu::asiox::Error> : std::true_type {};
