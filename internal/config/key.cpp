/*
 * Converts between key texts and the pair of host and 32-byte key. ParseClientKey picks the form
 * by its prefix and sends masked links to parseMaskedKey, which undoes the steps of
 * maskedAccessLink: base 62 over a format byte, the key, and the host XORed with a mask derived
 * from that key. Both directions apply the same host checks, whose limits keep a built link within
 * MaxKeyText.
 */
#include "config/key.hpp"

#include "config/base62.hpp"
#include "textx/hex.hpp"
#include "textx/host_port.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <vector>

namespace vantu::config {
namespace {

// Being non-zero, this leading byte survives base 62: base62Decode returns minimal bytes, so a
// leading zero byte would be lost and the fields after it would shift.
constexpr std::uint8_t maskedFormatV1 = 0x01;
// Format byte plus the key; the masked host follows.
constexpr std::size_t maskedHeader = 1 + PSKSize;

bool validLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Two overloads let one deleter serve both OpenSSL handle types.
struct KdfDeleter {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once: looking an algorithm up is the expensive part of an OpenSSL 3 KDF call.
EVP_KDF* hkdf() {
    static const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    return kdf.get();
}

}  // namespace

result<std::string> ClientKey::Endpoint(std::string_view mode) const {
    if (mode == "video") {
        return textx::joinHostPort(Host, "80");
    }
    if (mode == "http-chunked") {
        return textx::joinHostPort(Host, "8080");
    }
    return error_code(Error::ErrAccessKeyMode);
}

result<PSKBytes> DecodePSK(std::string_view s) {
    PSKBytes out{};
    if (!textx::hexDecode(s, out)) {
        return error_code(Error::ErrInvalidKey);
    }
    return out;
}

std::string EncodePSK(const PSKBytes& psk) {
    return textx::hexEncode(psk);
}

bool ValidKeyHost(std::string_view host) {
    if (host.empty() || host.size() > MaxKeyHost) {
        return false;
    }
    // At most 92 labels fit in 183 bytes, so this loop is short.
    while (true) {
        // Without a dot, substr takes the whole remainder as the last label. Empty labels fail in
        // validLabel, so "a..b" and "a." are both refused; for "a." the remainder after the dot is
        // empty.
        const auto dot = host.find('.');
        if (!validLabel(host.substr(0, dot))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        host.remove_prefix(dot + 1);
    }
}

error_code KeyFormat::ValidateHost(std::string_view host) const {
    if (Value != "v1" && Value != "legacy") {
        return Error::ErrKeyFormat;
    }
    if (!ValidKeyHost(host)) {
        return Error::ErrInvalidKeyHost;
    }
    // The limit makes the link fit MaxKeyText. A 149-byte host gives 1 + 32 + 149 = 182 payload
    // bytes, which take 244 base-62 digits, and the 12-byte prefix brings the text to 256. One
    // more host byte needs 245 digits, or 257 bytes in all.
    if (Value == "v1" && host.size() >= V1HostLimit) {
        return Error::ErrHostTooLongV1;
    }
    return {};
}

error_code xorKeyHost(std::span<std::uint8_t> host, std::span<const std::uint8_t, PSKSize> psk) {
    if (host.empty()) {
        return {};
    }
    EVP_KDF* kdf = hkdf();
    if (kdf == nullptr) {
        return Error::errHostMask;
    }
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) {
        return Error::errHostMask;
    }
    char digest[] = "SHA256";
    // OSSL_PARAM holds non-const pointers, hence the casts; the derivation only reads these
    // inputs. A size of 0 for the digest name makes OpenSSL take its string length.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(psk.data()),
                                          psk.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(linkMaskSalt.data()), linkMaskSalt.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<char*>(linkMaskInfo.data()), linkMaskInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    // The mask is as long as the host and is built apart from it, so a failed derivation leaves
    // the host bytes untouched.
    std::vector<std::uint8_t> mask(host.size());
    if (EVP_KDF_derive(ctx.get(), mask.data(), mask.size(), params) != 1) {
        return Error::errHostMask;
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        host[i] ^= mask[i];
    }
    return {};
}

result<ClientKey> parseMaskedKey(std::string_view encoded) {
    auto payload = base62Decode(encoded);
    if (!payload || payload->empty()) {
        return error_code(Error::ErrInvalidTobiriKey);
    }
    // Only the canonical text is accepted: no leading zero digits, no second spelling.
    if (base62Encode(*payload) != encoded) {
        return error_code(Error::ErrInvalidTobiriKey);
    }
    // The payload must exceed 33 bytes, so at least one host byte follows the format byte and the
    // key.
    if (payload->size() <= maskedHeader || (*payload)[0] != maskedFormatV1) {
        return error_code(Error::ErrInvalidTobiriKey);
    }
    ClientKey key;
    std::copy_n(payload->begin() + 1, PSKSize, key.PSK.begin());
    // This span points into the payload, so the host is unmasked in place. The key has to be
    // copied out first because the mask is derived from it.
    std::span<std::uint8_t> host(payload->data() + maskedHeader, payload->size() - maskedHeader);
    if (auto ec = xorKeyHost(host, key.PSK)) {
        return ec;
    }
    key.Host.assign(host.begin(), host.end());
    // The host can be checked only once unmasked, so a bad one is reported with the host errors
    // and not as ErrInvalidTobiriKey.
    if (auto ec = KeyFormatV1.ValidateHost(key.Host)) {
        return ec;
    }
    return key;
}

result<ClientKey> ParseClientKey(std::string_view value) {
    if (value.size() > MaxKeyText) {
        return error_code(Error::ErrKeyTooLong);
    }
    if (value.size() > 11 && value.starts_with(MaskedLinkPrefix)) {
        return parseMaskedKey(value.substr(MaskedLinkPrefix.size()));
    }
    std::string_view host;
    std::string_view digits = value;
    if (value.starts_with(PlainLinkPrefix)) {
        const std::string_view rest = value.substr(PlainLinkPrefix.size());
        const auto slash = rest.find('/');
        host = rest.substr(0, slash);
        // A link with no slash gets empty digits and fails the length check below. The host is
        // checked first, so a link with both parts wrong reports ErrInvalidKeyHost.
        digits = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (!ValidKeyHost(host)) {
            return error_code(Error::ErrInvalidKeyHost);
        }
    }
    if (digits.size() != 2 * PSKSize) {
        return error_code(Error::ErrInvalidKey);
    }
    auto psk = DecodePSK(digits);
    if (!psk) {
        return error_code(Error::ErrInvalidKey);
    }
    return ClientKey{std::string(host), *psk};
}

result<std::string> maskedAccessLink(std::string_view host, const PSKBytes& psk) {
    if (auto ec = KeyFormatV1.ValidateHost(host)) {
        return ec;
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(maskedHeader + host.size());
    payload.push_back(maskedFormatV1);
    payload.insert(payload.end(), psk.begin(), psk.end());
    payload.insert(payload.end(), host.begin(), host.end());
    // The span is taken after the last insert, since growth of the vector could invalidate it.
    std::span<std::uint8_t> masked(payload.data() + maskedHeader, host.size());
    if (auto ec = xorKeyHost(masked, psk)) {
        return ec;
    }
    return std::string(MaskedLinkPrefix) + base62Encode(payload);
}

result<std::string> plainAccessLink(std::string_view host, const PSKBytes& psk) {
    // The longest host still fits MaxKeyText: 8 prefix bytes + 183 + 1 slash + 64 digits = 256.
    if (!ValidKeyHost(host)) {
        return error_code(Error::ErrInvalidKeyHost);
    }
    return std::string(PlainLinkPrefix) + std::string(host) + "/" + EncodePSK(psk);
}

}  // namespace vantu::config
