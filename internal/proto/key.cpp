#include "proto/key.hpp"

#include "textx/hex.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace vantu::proto {
namespace {

// Shared with the server and the web service byte for byte; the zero byte is part of it.
constexpr std::array<std::uint8_t, 25> keyHintLabel = {'v', 'a', 'n', 't', 'u', '-', 'a', 'c', 'c',
                                                       'e', 's', 's', '-', 'k', 'e', 'y', '-', 'h',
                                                       'i', 'n', 't', '-', 'v', '1', 0};

}  // namespace

std::string KeyHint(std::span<const std::uint8_t> psk) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLen = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, keyHintLabel.data(), keyHintLabel.size()) == 1 &&
                    EVP_DigestUpdate(ctx, psk.data(), psk.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &digestLen) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || digestLen < 16) {
        // Only an exhausted or broken crypto library gets here.
        throw std::runtime_error("proto: SHA-256 unavailable");
    }
    return textx::hexEncode(std::span<const std::uint8_t>(digest.data(), 16));
}

}  // namespace vantu::proto
