#include "asiox/errors.hpp"

#include <boost/asio/error.hpp>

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
        }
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

bool isCancellation(const error_code& ec) noexcept {
    return ec == Error::canceled || ec == boost::asio::error::operation_aborted;
}

bool isTimeout(const error_code& ec) noexcept {
    if (!ec) {
        return false;
    }
    if (const auto* c = dynamic_cast<const ClassifiedCategory*>(&ec.category())) {
        if (c->isTimeout(ec.value())) {
            return true;
        }
    }
    return ec == boost::asio::error::timed_out;
}

}  // namespace vantu::asiox
