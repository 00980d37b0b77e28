#include "video/errors.hpp"

#include <string>

namespace vantu::video {
namespace {

bool isStatus(int ev) {
    return ev >= minStatus && ev <= maxStatus;
}

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "video"; }

    std::string message(int ev) const override {
        if (isStatus(ev)) {
            return "video: HTTP " + std::to_string(ev);
        }
        switch (static_cast<Error>(ev)) {
            case Error::responseAuthError:
                return "video: invalid response authentication";
            case Error::invalidTransportStream:
                return "video: invalid transport stream";
            case Error::badServerAddress:
                return "video: expected server host or host:port";
            case Error::badKeyLength:
                return "video: invalid key length";
        }
        return "video: unknown error";
    }

    std::string diagnosticReason(int ev) const override {
        if (isStatus(ev)) {
            return "http_" + std::to_string(ev);
        }
        if (ev == static_cast<int>(Error::responseAuthError)) {
            return "response_authentication_failed";
        }
        return {};
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    static const Category instance;
    return instance;
}

boost::system::error_code statusError(int status) noexcept {
    if (!isStatus(status)) {
        status = maxStatus;
    }
    return {status, category()};
}

int errorStatus(const boost::system::error_code& ec) noexcept {
    if (ec.category() != category() || !isStatus(ec.value())) {
        return 0;
    }
    return ec.value();
}

}  // namespace vantu::video
