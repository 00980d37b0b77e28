/*
 * Turns the numeric values of Error into readable texts, through one process-wide category object
 * that make_error_code attaches to each code it builds.
 */
#include "diag/errors.hpp"

namespace vantu::diag {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "diag"; }

    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::ErrLevelName:
                return "log level: unknown name (want debug, info, warn or error)";
            case Error::ErrLevelOffset:
                return "log level: bad offset (want a sign and decimal digits, such as +2)";
            case Error::ErrLogFilePermissions:
                return "diagnostic log must be a regular file accessible only to its owner";
            case Error::ErrEventTooLarge:
                return "diagnostic event too large";
        }
        // Reached by values outside the enum. The switch has no default label, so a compiler can
        // warn when a new enumerator lacks its text.
        return "diag: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    static const Category instance;
    return instance;
}

}  // namespace vantu::diag
