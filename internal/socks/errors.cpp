/*
 * Maps the proxy frontends' error numbers to their full texts and owns the one category object
 * their codes point to.
 */
#include "socks/errors.hpp"

namespace vantu::socks {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "socks"; }
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::errUnsupported:
                return "socks: unsupported request";
            case Error::ErrCredentials:
                return "socks: set both username and password, or neither";
            case Error::errProxyTarget:
                return "proxy target requires a hostname and nonzero port";
        }
        // Covers 0 and other numbers without an enumerator.
        return "socks: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Built on the first call; later calls return the same object.
    static const Category instance;
    return instance;
}

}  // namespace vantu::socks
