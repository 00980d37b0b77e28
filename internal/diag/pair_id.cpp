/*
 * Derives a short, repeatable pseudonym for a session from a keyed hash, so the same key and
 * session id give the same text.
 */
#include "diag/diag.hpp"
#include "textx/hex.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <iterator>
#include <stdexcept>
#include <vector>

namespace vantu::diag {

std::string ID(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> session) {
    // The label comes first, so the message is never empty, even for an empty session id.
    std::vector<unsigned char> message(std::begin(PairIDLabel), std::end(PairIDLabel));
    message.insert(message.end(), session.begin(), session.end());
    // HMAC() wants a key pointer even for an empty key.
    static const unsigned char noKey = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(EVP_sha256(), psk.empty() ? &noKey : psk.data(), static_cast<int>(psk.size()),
             message.data(), message.size(), mac, &macLen) == nullptr ||
        macLen < 8) {
        throw std::runtime_error("diag: HMAC-SHA256 failed");
    }
    // Keeps 8 of the 32 MAC bytes, giving 16 hex digits.
    return textx::hexEncode(std::span<const std::uint8_t>(mac, 8));
}

}  // namespace vantu::diag
