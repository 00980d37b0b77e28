// Signature records and the team key: what makes a record trustworthy is the Ed25519
// signature by the key pinned into the helper, not the record's content.
#include "linux_code_signing.hpp"
#include "plist_codec.hpp"
#include "state_files.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tobiri {
namespace {

EVP_PKEY* pkey(const std::shared_ptr<void>& p) {
    return static_cast<EVP_PKEY*>(p.get());
}

// Takes over the caller's reference: the last copy of the pointer frees the key.
std::shared_ptr<void> own(EVP_PKEY* p) {
    return std::shared_ptr<void>(p, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// Appends the low `size` bytes of v, highest byte first: 258 in four bytes becomes 00 00 01 02.
// signedMessage uses it with 8 as well, for the two counters.
void putU32(Bytes& out, std::uint64_t v, unsigned size) {
    for (unsigned i = size; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// The length in front keeps neighbouring fields apart: without it "ab" then "c" would give the
// same bytes as "a" then "bc".
void putText(Bytes& out, const std::string& s) {
    putU32(out, s.size(), 4);
    out.insert(out.end(), s.begin(), s.end());
}

// Every field with its length, under a label of its own, so no two records sign alike.
Bytes signedMessage(const SignatureRecord& r) {
    const std::string label = "tobiri code signature 2\n";
    Bytes out(label.begin(), label.end());
    putText(out, r.identifier);
    // Tells a record with no team from one whose team is empty, since both put an empty text next.
    out.push_back(r.team ? 1 : 0);
    putText(out, r.team.value_or(""));
    putU32(out, r.digest.size(), 4);
    out.insert(out.end(), r.digest.begin(), r.digest.end());
    putU32(out, r.entries, 8);
    putU32(out, r.bytes, 8);
    return out;
}

template <class T>
const T* member(const Dictionary& d, const std::string& key) {
    const Value* v = find(d, key);
    return v == nullptr ? nullptr : v->get<T>();
}

}  // namespace

// Takes exactly 64 hex digits of either case, with no prefix or spaces, and builds each byte from
// two of them: "1f" gives 1 * 16 + 15 = 31. Anything else, an empty text included, gives none.
std::optional<TeamKey> parseTeamKey(std::string_view hex) {
    TeamKey key{};
    if (hex.size() != 64) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned byte = 0;
        for (const char c : hex.substr(2 * i, 2)) {
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0) {
                return std::nullopt;
            }
            byte = byte * 16 + static_cast<unsigned>(d);
        }
        key[i] = static_cast<std::uint8_t>(byte);
    }
    return key;
}

std::string teamKeyText(const TeamKey& key) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Throws on failure, as sign does, where load and save return a Result.
SigningKey SigningKey::generate() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    return SigningKey(own(key));
}

Result<SigningKey> SigningKey::load(const std::filesystem::path& pem) {
    FILE* f = std::fopen(pem.c_str(), "rb");
    if (f == nullptr) {
        return fileError("opened", pem, errno);
    }
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // A readable key of another type is refused too, and must be freed here because no owner has
    // taken it yet; freeing null does nothing.
    if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return fail(pem.string() + " is not an Ed25519 private key in PEM form");
    }
    return SigningKey(own(key));
}

Result<void> SigningKey::save(const std::filesystem::path& pem) const {
    // O_EXCL makes an existing file an error, so save does not overwrite an earlier key, and mode
    // 0600 holds from the moment of creation.
    const int fd = ::open(pem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (f == nullptr) {
        // close may change errno, so it is kept first.
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return fileError("saved", pem, err);
    }
    const bool ok = PEM_write_PrivateKey(f, pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first so that the file is closed even after a failed write; it also flushes the
    // buffer, so a full disk may show only here.
    if (std::fclose(f) != 0 || !ok) {
        return fileError("saved", pem, EIO);
    }
    return {};
}

TeamKey SigningKey::publicKey() const {
    TeamKey out{};
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(pkey(key_), out.data(), &len);
    return out;
}

Bytes SigningKey::sign(std::span<const std::uint8_t> message) const {
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr &&
                    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_)) == 1 &&
                    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    sig.resize(len);
    return sig;
}

Result<Bytes> encodeSignatureRecord(const SignatureRecord& record, const SigningKey& key) {
    // The signature covers the bytes of signedMessage, not the property list, so the list's layout
    // does not matter to it. Verification must rebuild the same bytes from the fields.
    Dictionary d{{"identifier", Value(record.identifier)},
                 {"digest", Value(record.digest)},
                 {"entries", Value(record.entries)},
                 {"bytes", Value(record.bytes)},
                 {"format", Value(2)},
                 {"signature", Value(key.sign(signedMessage(record)))}};
    if (record.team) {
        d.emplace("teamid", Value(*record.team));
    }
    return encodeBinaryPlist(Value(std::move(d)));
}

// Every failure, from an absent key to a bad signature, gives the same empty result; the fields
// are handed out only after the signature has passed.
std::optional<SignatureRecord> verifySignatureRecord(std::span<const std::uint8_t> bytes,
                                                     const std::optional<TeamKey>& key) {
    if (!key || bytes.size() > maxSignatureRecordBytes) {
        return std::nullopt;
    }
    auto decoded = decodePlist(bytes);
    const auto* root = decoded ? decoded->get<Dictionary>() : nullptr;
    if (root == nullptr) {
        return std::nullopt;
    }
    const auto* id = member<std::string>(*root, "identifier");
    const auto* digest = member<Bytes>(*root, "digest");
    const auto* entries = member<std::int64_t>(*root, "entries");
    const auto* size = member<std::int64_t>(*root, "bytes");
    const auto* signature = member<Bytes>(*root, "signature");
    const Value* team = find(*root, "teamid");
    // Sizes, signs and types are settled before the fields are used: a count of -1 would turn into
    // a huge unsigned number in the cast below, and a team of the wrong type is refused instead of
    // being read as no team.
    if (id == nullptr || digest == nullptr || digest->size() != 32 || entries == nullptr ||
        *entries < 0 || size == nullptr || *size < 0 || signature == nullptr ||
        signature->size() != 64 || (team != nullptr && !team->is<std::string>())) {
        return std::nullopt;
    }
    SignatureRecord record{*id, std::nullopt, *digest, static_cast<std::uint64_t>(*entries),
                           static_cast<std::uint64_t>(*size)};
    if (team != nullptr) {
        record.team = *team->get<std::string>();
    }
    const Bytes message = signedMessage(record);
    EVP_PKEY* pub =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only 1 means a match; OpenSSL returns 0 or a negative number otherwise, so a plain truth
    // test would let errors pass. The null tests come first because the later calls need both
    // objects.
    const bool ok = pub != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub) == 1 &&
                    EVP_DigestVerify(ctx, signature->data(), signature->size(), message.data(),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pub);
    if (!ok) {
        return std::nullopt;
    }
    return record;
}

}  // namespace tobiri
