#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::desktopsupport {

using boost::system::error_code;

/// Failures of the desktop support operations. The process shows none of these texts (a
/// failed operation ends with one fixed line); they serve logs and tests.
enum class Error {
    ErrPayloadTooLarge = 1,     ///< "JSON payload too large"
    ErrUnexpectedData,          ///< "unexpected JSON data"
    ErrInvalidAction,           ///< "invalid desktop support action"
    ErrManifestUnavailable,     ///< "release manifest unavailable"
    ErrUnsupportedManifest,     ///< "unsupported release manifest"
    ErrInvalidReleaseVersion,   ///< "invalid release version"
    ErrInvalidReleaseArtifact,  ///< "invalid release artifact"
    ErrInvalidReport,           ///< "invalid report"
    ErrInvalidReportSize,       ///< "invalid report size"
    ErrReportRejected,          ///< "report rejected"
    ErrInvalidReceipt,          ///< "invalid receipt"
    errUnknownField,       ///< "json: unknown field": strict decoding met a member the record lacks
    errJSONType,           ///< "json: value of the wrong type for its field"
    errUnsupportedScheme,  ///< "unsupported protocol scheme": only https is spoken
    errInvalidURL,         ///< "invalid URL"
};

/// The category of `Error`; its name is "desktopsupport".
const asiox::ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::desktopsupport

template <>
struct boost::system::is_error_code_enum<vantu::desktopsupport::Error> : std::true_type {};
