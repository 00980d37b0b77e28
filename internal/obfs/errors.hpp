#pragma once

#include "asiox/error_category.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace vantu::obfs {

/// Failures of the leg wrappers and their byte-stream layers.
enum class Error {
    ErrUnknownWrapper = 1,  // "obfs: unknown wrapper"
    ErrUnexpectedResponse,  // "obfs: unexpected response"
    errLineTooLong,         // "obfs: header line too long"
    errMalformedChunk,      // "obfs: malformed chunked encoding"
    errGzipSetup,           // "obfs: gzip: cannot set up the compressor"
    errGzipHeader,          // "obfs: gzip: invalid header"
    errGzipData,            // "obfs: gzip: corrupt input"
    errBadRequest,          // "obfs: not a leg request"
};

const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

/// An error whose text carries runtime detail (a wrapper name, a quoted status line).
/// `code` is for identity tests; `text` is the full message for people.
struct DetailedError {
    boost::system::error_code code;
    std::string text;

    const std::string& message() const { return text; }
};

/// Lets `boost::system::result<T, DetailedError>::value()` throw a `system_error` that keeps
/// the full text.
[[noreturn]] void throw_exception_from_error(const DetailedError& e,
                                             const boost::source_location& loc);

}  // namespace vantu::obfs

template <>
struct boost::system::is_error_code_enum<vantu::obfs::Error> : std::true_type {};
