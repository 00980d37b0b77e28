#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::config {

using boost::system::error_code;

/// Failures of reading, parsing and validating client keys and access links.
///
/// `message()` is the exact text shown to the user in a fatal line. File errors are not here:
/// they come back as the system's own codes (errno values).
enum class Error {
    ErrInvalidKey = 1,      // "invalid vantu key"
    ErrChooseKeySource,     // "choose -psk or -psk-file"
    ErrCredentialTooLarge,  // "credential file too large"
    ErrKeyTooLong,          // "vantu key is too long"
    ErrInvalidKeyHost,      // "invalid vantu key host"
    ErrInvalidTobiriKey,    // "invalid tobiri key"
    ErrHostTooLongV1,       // "host is too long for a v1 vantu key"
    ErrKeyFormat,           // "VANTU_KEY_FORMAT must be legacy or v1"
    ErrAccessKeyMode,       // "vantu access keys require video or http-chunked"
    ErrInvalidAccessLink,   // "invalid access link"
    ErrLineTooLong,         // "line too long": a line did not fit the line reader's buffer
    errHostMask,            // the host mask could not be derived
};

/// The category of `Error`; its name is "config".
const asiox::ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::config

template <>
struct boost::system::is_error_code_enum<vantu::config::Error> : std::true_type {};
