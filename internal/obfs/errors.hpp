#pragma once

#include "asiox/error_category.hpp"
#include "asiox/errors.hpp"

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
using asiox::DetailedError;

}  // namespace vantu::obfs

template <>
struct boost::system::is_error_code_enum<vantu::obfs::Error> : std::true_type {};
