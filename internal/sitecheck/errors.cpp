/*
 * Supplies the text and the shared category object behind the site check's error codes.
 */
#include "sitecheck/errors.hpp"

namespace vantu::sitecheck {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "sitecheck"; }
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::errBadPort:
                return "sitecheck: invalid port";
        }
        // An `error_code` may carry a number the enum lacks.
        return "sitecheck: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    static const Category instance;
    return instance;
}

}  // namespace vantu::sitecheck
