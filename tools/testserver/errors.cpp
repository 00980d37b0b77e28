/*
 * Gives the test server's error numbers their texts through a single error category object, which
 * error codes refer to when asked for a message.
 */
#include "testserver/errors.hpp"

#include <string>

namespace vantu::testserver {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "testserver"; }
    std::string message(int ev) const override {
        // There is no default case, so a compiler that warns about unhandled enumerators can point
        // out a new Error value that has no text here. A number outside the enumeration falls
        // through to the last return.
        switch (static_cast<Error>(ev)) {
            case Error::errPreamble:
                return "testserver: bad leg preamble";
            case Error::errPartnerTimeout:
                return "testserver: the other leg of the pair did not arrive";
            case Error::errPendingLimit:
                return "testserver: too many legs waiting for their pair";
            case Error::errDuplicateLeg:
                return "testserver: second leg with the same role and session id";
            case Error::errPairLimit:
                return "testserver: pair limit reached";
            case Error::errProtocol:
                return "testserver: protocol violation";
            case Error::errRefused:
                return "testserver: pair refused by admission policy";
            case Error::errWindow:
                return "testserver: client sent beyond its window";
            case Error::errTargetNotAllowed:
                return "testserver: target not allowed";
            case Error::errResolve:
                return "testserver: target name did not resolve";
            case Error::errServerClosed:
                return "testserver: server closed";
        }
        return "testserver: unknown error";
    }
};

}  // namespace

// Error codes compare their categories by address by default, so everyone must get this same
// object. As a function-local static it is built on first use, which also makes it usable during
// the initialisation of other globals.
const asiox::ClassifiedCategory& category() noexcept {
    static const Category instance;
    return instance;
}

}  // namespace vantu::testserver
