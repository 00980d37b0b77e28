/*
 * Splits the proof bytes of a client hello into key, signature and device texts, rebuilds the
 * message the client should have signed, and verifies the signature over it. The session id and
 * both salts come from the caller and not from the proof, so a proof made for another pair does
 * not verify. The layout is checked before any cryptography, which keeps Malformed apart from
 * Invalid.
 */
#include "testserver/device_check.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <vector>

namespace vantu::testserver {
namespace {

// The proof labels the client signs; the server builds the message on its own, from the
// bytes it received, so that a client that signs something else fails here.
constexpr std::array<std::uint8_t, 16> labelV1 = {'v', 'a', 'n', 't', 'u', '-', 'd', 'e',
                                                  'v', 'i', 'c', 'e', '-', 'v', '1', 0};
// Differs from the version 1 label in one digit, so a signature made for one version does not
// verify as the other.
constexpr std::array<std::uint8_t, 16> labelV2 = {'v', 'a', 'n', 't', 'u', '-', 'd', 'e',
                                                  'v', 'i', 'c', 'e', '-', 'v', '2', 0};

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
}

// True when `key` is a DER SubjectPublicKeyInfo of a P-256 key and `sig` a DER ECDSA
// signature by it over SHA-256 of `message`.
bool verifyP256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig,
                std::span<const std::uint8_t> message) {
    // d2i_PUBKEY moves the pointer past what it parsed, so it gets a copy; a key followed by spare
    // bytes then fails the comparison below.
    const unsigned char* p = key.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(key.size())));
    if (!pkey || p != key.data() + key.size()) {
        return false;
    }
    char group[64] = {};
    std::size_t groupLen = 0;
    // The decoder accepts other key types and curves too, so the type and group are checked;
    // prime256v1 is OpenSSL's name for P-256.
    if (!EVP_PKEY_is_a(pkey.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(pkey.get(), "group", group, sizeof group, &groupLen) != 1 ||
        std::string(group, groupLen) != "prime256v1") {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
        return false;
    }
    // Only 1 means verified; a wrong signature and an internal error give other values.
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

DeviceCheck CheckDeviceProof(std::span<const std::uint8_t> proof,
                             std::span<const std::uint8_t, proto::SessionIDLen> sessionID,
                             std::span<const std::uint8_t, proto::SaltLen> up,
                             std::span<const std::uint8_t, proto::SaltLen> down) {
    DeviceCheck out;
    if (proof.empty()) {
        return out;
    }
    // Set in advance, so that each early return below reports a layout error.
    out.verdict = ProofVerdict::Malformed;
    if (proof.size() < 3) {
        return out;
    }
    const int version = proof[0];
    const std::size_t keyLen = proof[1];
    const std::size_t sigLen = proof[2];
    // With a 91-byte key and a 71-byte signature the proof needs at least 3 + 91 + 71 = 165 bytes,
    // and the name part starts at offset 165.
    if ((version != 1 && version != 2) || keyLen == 0 || sigLen == 0 ||
        proof.size() < 3 + keyLen + sigLen) {
        return out;
    }
    const auto key = proof.subspan(3, keyLen);
    const auto sig = proof.subspan(3 + keyLen, sigLen);
    auto rest = proof.subspan(3 + keyLen + sigLen);

    std::vector<std::uint8_t> message;
    append(message, version == 2 ? std::span(labelV2) : std::span(labelV1));
    append(message, sessionID);
    append(message, up);
    append(message, down);
    if (version == 1) {
        out.name.assign(rest.begin(), rest.end());
        append(message, rest);
    } else {
        // The first byte is the name's length: for 5, "phone", "linux" the name is bytes 1 to 5
        // and the OS text starts at 6. An empty OS text is allowed.
        if (rest.empty() || rest.size() < 1 + std::size_t{rest[0]}) {
            return out;
        }
        const std::size_t nameLen = rest[0];
        out.name.assign(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(nameLen));
        out.os.assign(rest.begin() + 1 + static_cast<std::ptrdiff_t>(nameLen), rest.end());
        // Includes the length byte, so the signature also fixes where the name ends and the OS
        // text begins.
        append(message, rest);
    }
    // Set only once the layout has passed, so a malformed proof keeps version 0. The texts are
    // filled in even when the signature then fails.
    out.version = version;
    out.verdict = verifyP256(key, sig, message) ? ProofVerdict::Valid : ProofVerdict::Invalid;
    return out;
}

}  // namespace vantu::testserver
