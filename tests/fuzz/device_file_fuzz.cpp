// The device identity file: only a P-256 key in RFC 5915 DER opens, and a key that opens is
// one the service can check: its public key is a SubjectPublicKeyInfo that verifies what the
// key signs. Nothing else may crash or leak.
//
// The DER itself is parsed by OpenSSL, which is not instrumented here, so coverage stays at
// the few branches of our own around it whatever the input; the checks below are what this
// target adds: a file that opens must never give a device whose signatures fail.
#include "clientcore/device.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

bool verifies(const std::vector<std::uint8_t>& spki, const std::vector<std::uint8_t>& sig,
              const std::uint8_t* message, std::size_t size) {
    const unsigned char* p = spki.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    if (pub == nullptr) {
        return false;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = md != nullptr &&
                    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), message, size) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pub);
    return ok;
}

}  // namespace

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
    const auto pub = (*device)->PublicKey();
    const auto sig = (*device)->Sign(message);
    if (pub.empty() || sig.empty() || !verifies(pub, sig, message, sizeof message)) {
        std::abort();
    }
    return 0;
}
