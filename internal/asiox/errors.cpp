/*
 * Gives the runtime's own errors a Boost category with fixed texts and answers whether a code
 * means cancellation or a timeout. Codes made from the enum point at one shared category object,
 * which supplies both the message and the timeout flag that the free functions use.
 */
#include "asiox/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace vantu::asiox {
namespace {

class Category final : public ClassifiedCategory {
public:
    const char* name() const noexcept override { return "asiox"; }

    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::canceled:
                return "context canceled";
            case Error::deadlineExceeded:
                return "context deadline exceeded";
            case Error::ioTimeout:
                return "i/o timeout";
            case Error::closed:
                return "use of closed network connection";
            case Error::closedPipe:
                return "io: read/write on closed pipe";
            case Error::unexpectedEOF:
                return "unexpected EOF";
            case Error::notRegularFile:
                return "not a regular file";
            case Error::fileTooLarge:
                return "file too large";
        }
        // A code can carry an int outside the enum, such as 0 or 99; it matches no case and ends
        // up here.
        return "asiox: unknown error";
    }

    bool isTimeout(int ev) const override {
        return ev == static_cast<int>(Error::deadlineExceeded) ||
               ev == static_cast<int>(Error::ioTimeout);
    }
};

}  // namespace

const ClassifiedCategory& category() noexcept {
    static const Category instance;
    return instance;
}

DetailedError detailed(error_code code) {
    return DetailedError{code, code.message()};
}

void throw_exception_from_error(const DetailedError& e, const boost::source_location& loc) {
    // Uses the stored text rather than the code's message, so details such as a path reach the
    // exception.
    boost::throw_exception(boost::system::system_error(e.code, e.text), loc);
}

bool isCancellation(const error_code& ec) noexcept {
    return ec == Error::canceled || ec == boost::asio::error::operation_aborted;
}

bool isTimeout(const error_code& ec) noexcept {
    if (!ec) {
        return false;
    }
    // The cast gives null for categories without a timeout flag, such as the system one; those
    // codes are judged by the last comparison alone.
    if (const auto* c = dynamic_cast<const ClassifiedCategory*>(&ec.category())) {
        if (c->isTimeout(ec.value())) {
            return true;
        }
    }
    return ec == boost::asio::error::timed_out;
}

}  // namespace vantu::asiox
