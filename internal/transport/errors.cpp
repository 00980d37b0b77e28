/*
 * Supplies the category that turns the numbers of this namespace's Error values into text.
 */
#include "transport/errors.hpp"

namespace vantu::transport {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "transport"; }
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::errBadAddress:
                return "transport: address is not host:port";
            case Error::errNoAddress:
                return "transport: no address for host";
        }
        // Reached for a number outside the enumeration, since an error_code can carry any int.
        return "transport: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Error codes refer to their category by pointer, so it has to outlive them; it is built on
    // first use.
    static const Category instance;
    return instance;
}

}  // namespace vantu::transport
