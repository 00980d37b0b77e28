#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::proto {

using boost::system::error_code;

/// Errors of the wire codec and the admission errors a server may answer with.
/// `message()` gives the exact text shown to people; compare by identity
/// (`ec == proto::Error::ErrShortBuffer`), never by text.
enum class Error {
    ErrShortBuffer = 1,  ///< "proto: short buffer"
    ErrVarint,           ///< "proto: malformed varint"
    ErrFrameLen,         ///< "proto: frame length out of range"
    ErrAddr,             ///< "proto: bad address"
    ErrDeviceRequired,   ///< "device authentication required" (admission code 1)
    ErrDeviceLimit,      ///< "device limit reached" (admission code 2)
    ErrDeviceRevoked,    ///< "device revoked" (admission code 3)
    ErrAccessEnded,      ///< "access ended" (admission code 4)
};

/// The category of `Error`, named "proto".
const asiox::ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

/// The admission code of an error: 1 to 4 for `ErrDeviceRequired`, `ErrDeviceLimit`,
/// `ErrDeviceRevoked` and `ErrAccessEnded`, 0 for anything else (including no error).
int AdmissionCode(const error_code& ec) noexcept;

/// The admission error of a code from 1 to 4; any other code gives no error (an empty code).
error_code AdmissionError(int code) noexcept;

}  // namespace vantu::proto

template <>
struct boost::system::is_error_code_enum<vantu::proto::Error> : std::true_type {};
