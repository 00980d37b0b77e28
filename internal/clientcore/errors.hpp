#pragma once

#include "asiox/error_category.hpp"
#include "asiox/errors.hpp"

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
using asiox::detailed;
using asiox::DetailedError;

}  // namespace vantu::clientcore

template <>
struct boost::system::is_error_code_enum<vantu::clientcore::Error> : std::true_type {};
