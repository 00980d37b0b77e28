/*
 * Turns a shared key and a salt into one direction's AES-256-GCM key and uses it to seal or open a
 * stream of records. A record is a sealed 2-byte length followed by the sealed payload, each with
 * its own tag and its own counter value as nonce. Sealer and Opener both count from 0, so records
 * must be opened in the order they were sealed, with openHeader before openPayload each time.
 * Cipher contexts and counters change on every call without locking, so calls on one object must
 * not overlap.
 */
#include "secureconn/aead.hpp"

#include "secureconn/errors.hpp"
#include "textx/big_endian.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

namespace vantu::secureconn {
namespace {

// Different texts give the two directions different keys even from the same client key and salt.
constexpr char infoUp[] = "vantu-v1-up";
constexpr char infoDown[] = "vantu-v1-down";

// Fetched once: looking an algorithm up for every record would cost more than sealing it.
EVP_CIPHER* gcmCipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

}  // namespace

std::span<const std::uint8_t> HKDFInfo(proto::Role dir) {
    if (dir == proto::RoleDown) {
        // The minus 1 leaves the terminating zero out of the derivation input.
        return {reinterpret_cast<const std::uint8_t*>(infoDown), sizeof infoDown - 1};
    }
    return {reinterpret_cast<const std::uint8_t*>(infoUp), sizeof infoUp - 1};
}

boost::system::result<std::array<std::uint8_t, proto::KeyLen>> derive(
    std::span<const std::uint8_t> psk, const Salt& salt, proto::Role dir) {
    static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (hkdf == nullptr) {
        return Error::errCrypto;
    }
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(hkdf);
    if (kctx == nullptr) {
        return Error::errCrypto;
    }
    auto info = HKDFInfo(dir);
    char digest[] = "SHA256";
    // The parameters store pointers, not copies, so digest, info, psk and salt must stay alive
    // until EVP_KDF_derive returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(psk.data()),
                                          psk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    std::array<std::uint8_t, proto::KeyLen> key{};
    const int ok = EVP_KDF_derive(kctx, key.data(), key.size(), params);
    // Freed before the result is checked, so success and failure both release it.
    EVP_KDF_CTX_free(kctx);
    if (ok != 1) {
        return Error::errCrypto;
    }
    return key;
}

std::array<std::uint8_t, proto::NonceLen> Counter::next() {
    std::array<std::uint8_t, proto::NonceLen> nonce{};
    // Counter value 258 (0x0102) gives the bytes 2, 1 and then zeros; the last four nonce bytes
    // are zero throughout.
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[i] = static_cast<std::uint8_t>(n_ >> (8 * i));
    }
    // Advances before the nonce is used, so a cipher call that fails still consumes its value and
    // no nonce is repeated under the key.
    ++n_;
    return nonce;
}

struct Aead::Ctx {
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    // Freeing a null context does nothing, so a half-built Ctx from a failed init is released
    // correctly.
    ~Ctx() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

// Defaulted here rather than in the header because unique_ptr needs the complete Ctx to destroy
// it. A new or moved-from Aead holds no context; init must succeed before seal or open.
Aead::Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

error_code Aead::init(std::span<const std::uint8_t, proto::KeyLen> key) {
    EVP_CIPHER* cipher = gcmCipher();
    if (cipher == nullptr) {
        return Error::errCrypto;
    }
    auto ctx = std::make_unique<Ctx>();
    ctx->enc = EVP_CIPHER_CTX_new();
    ctx->dec = EVP_CIPHER_CTX_new();
    if (ctx->enc == nullptr || ctx->dec == nullptr ||
        EVP_EncryptInit_ex2(ctx->enc, cipher, key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(ctx->dec, cipher, key.data(), nullptr, nullptr) != 1) {
        return Error::errCrypto;
    }
    // Stored only once both contexts are keyed, so a failed init leaves any earlier context in
    // place.
    ctx_ = std::move(ctx);
    return {};
}

error_code Aead::seal(const std::array<std::uint8_t, proto::NonceLen>& nonce,
                      std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t* out,
                      std::uint8_t* tag) {
    EVP_CIPHER_CTX* c = ctx_->enc;
    // Null cipher and key arguments keep those set by init; just the nonce changes.
    if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) {
        return Error::errCrypto;
    }
    int len = 0;
    for (const auto& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        // Successive updates continue one GCM stream, so the split into pieces does not affect the
        // ciphertext or the tag.
        if (EVP_EncryptUpdate(c, out, &len, piece.data(), static_cast<int>(piece.size())) != 1) {
            return Error::errCrypto;
        }
        out += len;
    }
    // The tag can be read only after the final call.
    if (EVP_EncryptFinal_ex(c, out, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, TagLen, tag) != 1) {
        return Error::errCrypto;
    }
    return {};
}

error_code Aead::open(const std::array<std::uint8_t, proto::NonceLen>& nonce,
                      std::span<const std::uint8_t> in, const std::uint8_t* tag,
                      std::uint8_t* out) {
    EVP_CIPHER_CTX* c = ctx_->dec;
    int len = 0;
    if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, TagLen, const_cast<std::uint8_t*>(tag)) != 1) {
        return Error::errCrypto;
    }
    if (!in.empty() &&
        EVP_DecryptUpdate(c, out, &len, in.data(), static_cast<int>(in.size())) != 1) {
        return Error::ErrAuthentication;
    }
    // The tag is compared here, after the plaintext has been written to out, so on an error the
    // caller must discard what out holds.
    if (EVP_DecryptFinal_ex(c, out + len, &len) != 1) {
        return Error::ErrAuthentication;
    }
    return {};
}

// The counter starts at 0, so the same psk, salt and direction must not serve two sealers: nonces
// would repeat under one key.
boost::system::result<Sealer> Sealer::create(std::span<const std::uint8_t> psk, const Salt& salt,
                                             proto::Role dir) {
    Sealer s;
    auto key = derive(psk, salt, dir);
    if (!key) {
        return key.error();
    }
    if (auto ec = s.aead_.init(*key)) {
        return ec;
    }
    return s;
}

boost::system::result<std::size_t> Sealer::seal(
    std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t* out) {
    std::size_t n = 0;
    for (const auto& p : pieces) {
        n += p.size();
    }
    // Both size checks come before the first counter step, and the upper limit makes the 16-bit
    // length below exact.
    if (n == 0) {
        return Error::ErrEmptyRecord;
    }
    if (n > proto::MaxRecordPayload) {
        return Error::ErrRecordTooLarge;
    }
    std::array<std::uint8_t, 2> length{};
    textx::storeBE16(length.data(), static_cast<std::uint16_t>(n));
    const std::span<const std::uint8_t> lengthPiece(length);
    // The length goes to bytes 0 and 1 and its tag to bytes 2 to 17, so the payload starts at 18.
    // Five payload bytes give a record of 5 + 34 = 39 bytes.
    if (auto ec = aead_.seal(ctr_.next(), std::span(&lengthPiece, 1), out, out + 2)) {
        return ec;
    }
    if (auto ec = aead_.seal(ctr_.next(), pieces, out + HeaderLen, out + HeaderLen + n)) {
        return ec;
    }
    return n + RecordOverhead;
}

boost::system::result<Opener> Opener::create(std::span<const std::uint8_t> psk, const Salt& salt,
                                             proto::Role dir) {
    Opener o;
    auto key = derive(psk, salt, dir);
    if (!key) {
        return key.error();
    }
    if (auto ec = o.aead_.init(*key)) {
        return ec;
    }
    return o;
}

// Takes one counter value, as the sealer did for the length, leaving the next for openPayload.
boost::system::result<std::size_t> Opener::openHeader(std::span<const std::uint8_t, HeaderLen> in) {
    std::array<std::uint8_t, 2> length{};
    if (auto ec = aead_.open(ctr_.next(), in.first(2), in.data() + 2, length.data())) {
        return ec;
    }
    const std::size_t n = textx::loadBE16(length.data());
    if (n == 0) {
        return Error::ErrEmptyRecord;
    }
    return n;
}

// The span must be exactly the announced length plus the tag: for a length of 5 it has 21 bytes,
// with the tag starting at offset 5. Decryption overwrites the ciphertext, so a failed call cannot
// be retried on the same buffer.
error_code Opener::openPayload(std::span<std::uint8_t> sealed) {
    const std::size_t n = sealed.size() - TagLen;
    return aead_.open(ctr_.next(), sealed.first(n), sealed.data() + n, sealed.data());
}

}  // namespace vantu::secureconn
