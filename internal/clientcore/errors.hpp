#pragma once

#include "asiox/error_category.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

namespace vantu::clientcore {

/// Failures of the client core: the device identity, the endpoint cache and pool assembly.
enum class Error {
    ErrInvalidDeviceFile = 1,  ///< "invalid device identity file"
    errNoConfigDir,            ///< "user configuration folder not found"
    errDeviceKey,              ///< "device key encoding failed"
    errInvalidStatusKey,       ///< "invalid access status verification key"
    errMissingPort,            ///< "missing port in address"
    errNoUsableAddresses,      ///< "no usable addresses"
    errVideoUnavailable,       ///< "video transport not built yet"
};

/// The category of `Error`; its messages carry no package prefix, as these texts reach
/// people inside the startup's own messages ("device identity: ...").
const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

/// An error whose text carries runtime detail (paths, an address, a wrapper name).
/// `code` is for identity tests; `text` is the full message for people.
struct DetailedError {
    boost::system::error_code code;
    std::string text;
    const std::string& message() const { return text; }
};

/// A detailed error whose text is the code's own message.
DetailedError detailed(boost::system::error_code code);

/// Lets `result<T, DetailedError>::value()` throw a `system_error` that keeps the full text.
[[noreturn]] void throw_exception_from_error(const DetailedError& e,
                                             const boost::source_location& loc);

}  // namespace vantu::clientcore

template <>
struct boost::system::is_error_code_enum<vantu::clientcore::Error> : std::true_type {};
