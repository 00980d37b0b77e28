/*
 * Gives the protocol's error values their category and texts, and translates the admission errors
 * to and from the small numbers that stand for them. AdmissionCode and AdmissionError are inverses
 * over 1 to 4, so a change to one needs the same change in the other.
 */
#include "proto/errors.hpp"

#include <string>

namespace vantu::proto {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "proto"; }

    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::ErrShortBuffer:
                return "proto: short buffer";
            case Error::ErrVarint:
                return "proto: malformed varint";
            case Error::ErrFrameLen:
                return "proto: frame length out of range";
            case Error::ErrAddr:
                return "proto: bad address";
            case Error::ErrDeviceRequired:
                return "device authentication required";
            case Error::ErrDeviceLimit:
                return "device limit reached";
            case Error::ErrDeviceRevoked:
                return "device revoked";
            case Error::ErrAccessEnded:
                return "access ended";
        }
        // Reached by values outside the enum, such as 0.
        return "proto: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Error codes hold a pointer to their category, so one instance has to serve every caller and
    // outlive the codes.
    static const Category instance;
    return instance;
}

int AdmissionCode(const error_code& ec) noexcept {
    // Tested in code order, so the mapping stays the inverse of AdmissionError.
    if (ec == Error::ErrDeviceRequired) {
        return 1;
    }
    if (ec == Error::ErrDeviceLimit) {
        return 2;
    }
    if (ec == Error::ErrDeviceRevoked) {
        return 3;
    }
    if (ec == Error::ErrAccessEnded) {
        return 4;
    }
    return 0;
}

// The numbers are independent of the enum's own values: ErrDeviceRequired is 5 there but code 1
// here.
error_code AdmissionError(int code) noexcept {
    switch (code) {
        case 1:
            return Error::ErrDeviceRequired;
        case 2:
            return Error::ErrDeviceLimit;
        case 3:
            return Error::ErrDeviceRevoked;
        case 4:
            return Error::ErrAccessEnded;
        default:
            return {};
    }
}

}  // namespace vantu::proto
