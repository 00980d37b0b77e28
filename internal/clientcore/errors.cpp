/*
 * Gives the client core's error codes their readable text and classification. An Error value
 * becomes an error_code through the single category object handed out at the end, and that object
 * turns the number back into a message when it is logged or shown.
 */
#include "clientcore/errors.hpp"

namespace vantu::clientcore {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "clientcore"; }
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::ErrInvalidDeviceFile:
                return "invalid device identity file";
            case Error::errNoConfigDir:
                return "user configuration folder not found";
            case Error::errDeviceKey:
                return "device key encoding failed";
            case Error::errInvalidStatusKey:
                return "invalid access status verification key";
            case Error::errNoUsableAddresses:
                return "no usable addresses";
            case Error::errVideoUnavailable:
                return "video transport not built yet";
        }
        // Numbers outside the enum still get text: 99 reads "clientcore error 99".
        return "clientcore error " + std::to_string(ev);
    }

    // A host whose answer held no usable address failed to resolve, as far as anyone
    // reading the log is concerned.
    bool isNameResolution(int ev) const override {
        return ev == static_cast<int>(Error::errNoUsableAddresses);
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Error codes compare their categories by identity, so each call must return this same object;
    // it is built on first use.
    static const Category instance;
    return instance;
}

}  // namespace vantu::clientcore
