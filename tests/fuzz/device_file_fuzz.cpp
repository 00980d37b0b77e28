// The device identity file: only a P-256 key in RFC 5915 DER opens; a key that opens signs,
// and its public key is a non-empty SubjectPublicKeyInfo. Nothing else may crash or leak.
#include "clientcore/device.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view der(reinterpret_cast<const char*>(data), size);
    auto device = vantu::clientcore::deviceFromDER(der);
    if (!device) {
        if (device.error().code != vantu::clientcore::Error::ErrInvalidDeviceFile) {
            std::abort();
        }
        return 0;
    }
    const std::uint8_t message[] = {1, 2, 3};
    if ((*device)->PublicKey().empty() || (*device)->Sign(message).empty()) {
        std::abort();
    }
    return 0;
}
