/*
 * Turns the numbers of the desktop support errors into text for Boost's error codes. A code
 * carries an Error as a plain integer together with a reference to the category returned by
 * category(), and asking the code for its message leads back to the switch here, which casts the
 * integer to Error again.
 */
#include "desktopsupport/errors.hpp"

namespace vantu::desktopsupport {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "desktopsupport"; }

    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::ErrPayloadTooLarge:
                return "JSON payload too large";
            case Error::ErrUnexpectedData:
                return "unexpected JSON data";
            case Error::ErrInvalidAction:
                return "invalid desktop support action";
            case Error::ErrManifestUnavailable:
                return "release manifest unavailable";
            case Error::ErrUnsupportedManifest:
                return "unsupported release manifest";
            case Error::ErrInvalidReleaseVersion:
                return "invalid release version";
            case Error::ErrInvalidReleaseArtifact:
                return "invalid release artifact";
            case Error::ErrInvalidReport:
                return "invalid report";
            case Error::ErrInvalidReportSize:
                return "invalid report size";
            case Error::ErrReportRejected:
                return "report rejected";
            case Error::ErrInvalidReceipt:
                return "invalid receipt";
            case Error::errUnknownField:
                return "json: unknown field";
            case Error::errJSONType:
                return "json: value of the wrong type for its field";
            case Error::errUnsupportedScheme:
                return "unsupported protocol scheme";
            case Error::errInvalidURL:
                return "invalid URL";
        }
        // The switch has no default, so a number outside the enumeration, such as 0, falls through
        // to this text.
        return "desktopsupport: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Error codes compare equal only when their categories match too, so every code must refer to
    // this one object. It is built on the first call.
    static const Category instance;
    return instance;
}

}  // namespace vantu::desktopsupport
