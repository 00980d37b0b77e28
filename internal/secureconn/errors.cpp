/*
 * Gives the numeric values of `Error` their texts through one shared category object, which
 * `make_error_code` pairs with each value.
 */
#include "secureconn/errors.hpp"

namespace vantu::secureconn {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "secureconn"; }
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::ErrRecordTooLarge:
                return "secureconn: record exceeds MaxRecordPayload";
            case Error::ErrAuthentication:
                return "secureconn: record authentication failed";
            case Error::ErrEmptyRecord:
                return "secureconn: empty record";
            case Error::errCrypto:
                return "secureconn: cipher setup failed";
        }
        // Reached for a number outside the enum, 0 included.
        return "secureconn: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // An `error_code` keeps only a pointer to its category, so the object is built once and stays.
    static const Category instance;
    return instance;
}

}  // namespace vantu::secureconn
