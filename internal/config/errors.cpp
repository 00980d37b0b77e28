/*
 * Maps the values of Error to their user-visible texts and supplies the single category object
 * that make_error_code attaches to each code.
 */
#include "config/errors.hpp"

namespace vantu::config {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "config"; }

    // Error has int as its underlying type, so casting an arbitrary number is well defined. A
    // number with no matching case leaves the switch and gets the general text below it.
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::ErrInvalidKey:
                return "invalid vantu key";
            case Error::ErrChooseKeySource:
                return "choose -psk or -psk-file";
            case Error::ErrCredentialTooLarge:
                return "credential file too large";
            case Error::ErrKeyTooLong:
                return "vantu key is too long";
            case Error::ErrInvalidKeyHost:
                return "invalid vantu key host";
            case Error::ErrInvalidTobiriKey:
                return "invalid tobiri key";
            case Error::ErrHostTooLongV1:
                return "host is too long for a v1 vantu key";
            case Error::ErrKeyFormat:
                return "VANTU_KEY_FORMAT must be legacy or v1";
            case Error::ErrAccessKeyMode:
                return "vantu access keys require video or http-chunked";
            case Error::ErrInvalidAccessLink:
                return "invalid access link";
            case Error::ErrLineTooLong:
                return "line too long";
            case Error::errHostMask:
                return "access link host mask derivation failed";
        }
        return "config: unknown error";
    }
};

}  // namespace

// Error codes keep a pointer to their category, so this must return one long-lived object. The
// local static is built on the first call, and the language makes that thread-safe.
const asiox::ClassifiedCategory& category() noexcept {
    static const Category instance;
    return instance;
}

}  // namespace vantu::config
