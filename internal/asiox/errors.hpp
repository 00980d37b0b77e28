#pragma once

#include "asiox/error_category.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>
#include <utility>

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
    notRegularFile,    // "not a regular file"
    fileTooLarge,      // "file too large"
};

const ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

/// An error whose text carries runtime detail (an operation and a path, an address, a quoted
/// status line). `code` is for identity tests; `text` is the full message for people.
struct DetailedError {
    DetailedError() = default;
    /// A plain error is its own detail: layers that add none pass codes up unchanged.
    DetailedError(error_code c) : code(c), text(c.message()) {}  // NOLINT: implicit by design
    DetailedError(error_code c, std::string t) : code(c), text(std::move(t)) {}

    error_code code;
    std::string text;
    const std::string& message() const { return text; }
};

/// A detailed error whose text is the code's own message.
DetailedError detailed(error_code code);

/// Lets `result<T, DetailedError>::value()` throw a `system_error` that keeps the full text.
[[noreturn]] void throw_exception_from_error(const DetailedError& e,
                                             const boost::source_location& loc);

/// True for the errors that end a wait because its context ended or its caller gave up.
bool isCancellation(const error_code& ec) noexcept;

/// True for every error that reports itself as a timeout (deadlines, i/o timeouts,
/// ETIMEDOUT, and package errors whose category says so).
bool isTimeout(const error_code& ec) noexcept;

}  // namespace vantu::asiox

template <>
struct boost::system::is_error_code_enum<vantu::asiox::Error> : std::true_type {};
