/*
 * Covers which device names and OS strings are accepted and the proof a device signs to identify
 * itself. DeviceProof takes a signer and the pair's session ID and two salts, has the signer sign
 * a message over them, and packs version, key length, signature length, key, signature and name
 * into one byte string; a signer wrapped by WithDeviceOS yields version 2, which adds a name
 * length and the OS. FakeSigner makes layout and signed bytes predictable, while P256Signer shows
 * that a real signature verifies against a message rebuilt from the proof.
 */
#include "proto/device.hpp"

#include "unit/proto/bytes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantu::proto {
namespace {

using test::Bytes;

// A signer with fixed answers that remembers the last message it was asked to sign.
class FakeSigner : public DeviceSigner {
public:
    // Key and signature are runs of one repeated byte each, of whatever length a test asks for,
    // including lengths the proof must refuse.
    FakeSigner(std::string name, std::size_t keyLen, std::size_t sigLen)
        : name_(std::move(name)), key_(keyLen, 0x4B), sig_(sigLen, 0x53) {}

    std::string Name() const override { return name_; }
    std::vector<std::uint8_t> PublicKey() const override { return key_; }
    // Signing is const in the interface, yet the message must be remembered, hence the mutable
    // members. The bytes are copied because the span need not stay valid after the call.
    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> message) const override {
        std::lock_guard lock(mu_);
        signed_.assign(message.begin(), message.end());
        return sig_;
    }

    // Returns a copy made under the lock, so the caller holds no reference to a vector that a
    // later Sign overwrites.
    std::vector<std::uint8_t> lastMessage() const {
        std::lock_guard lock(mu_);
        return signed_;
    }

private:
    std::string name_;
    std::vector<std::uint8_t> key_;
    std::vector<std::uint8_t> sig_;
    mutable std::mutex mu_;
    mutable std::vector<std::uint8_t> signed_;
};

// Session ID and salts for one pair, counting up from 1, 0x40 and 0x80. The different starting
// values make swapped or shifted parts visible in a comparison.
struct PairIDs {
    std::array<std::uint8_t, SessionIDLen> id{};
    std::array<std::uint8_t, SaltLen> up{};
    std::array<std::uint8_t, SaltLen> down{};

    PairIDs() {
        for (std::size_t i = 0; i < id.size(); ++i) {
            id[i] = static_cast<std::uint8_t>(i + 1);
        }
        for (std::size_t i = 0; i < up.size(); ++i) {
            up[i] = static_cast<std::uint8_t>(0x40 + i);
            down[i] = static_cast<std::uint8_t>(0x80 + i);
        }
    }
};

// The signed message, built here independently of the code under test.
std::vector<std::uint8_t> expectedMessage(const PairIDs& p, int version, const std::string& name,
                                          const std::string& os) {
    // Each version has its own label at the start of the message, so a signature made for one
    // layout does not fit the other.
    std::vector<std::uint8_t> m = Bytes(version == 2 ? "vantu-device-v2" : "vantu-device-v1");
    m.push_back(0);
    m.insert(m.end(), p.id.begin(), p.id.end());
    m.insert(m.end(), p.up.begin(), p.up.end());
    m.insert(m.end(), p.down.begin(), p.down.end());
    // In version 2 the name is followed directly by the OS, and only this length marks where one
    // ends and the other begins. In version 1 the name runs to the end, so callers pass an empty
    // os.
    if (version == 2) {
        m.push_back(static_cast<std::uint8_t>(name.size()));
    }
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), os.begin(), os.end());
    return m;
}

TEST(ValidDeviceName, AcceptsPrintableUTF8UpTo64Bytes) {
    struct Case {
        const char* label;
        std::string name;
        bool want;
    };
    std::string cyrillic64;
    // Two bytes per letter make 64 bytes from 32 letters, which is the most allowed because the
    // limit counts bytes.
    for (int i = 0; i < 32; ++i) {
        cyrillic64 += "я";
    }
    // The plain ASCII space is accepted, while wider Unicode spaces, control characters,
    // unassigned code points and malformed UTF-8 are refused. The NUL case needs its explicit
    // length, as the literal would otherwise stop after "Mac".
    const Case cases[] = {
        {"64 bytes", std::string(64, 'a'), true},
        {"65 bytes", std::string(65, 'a'), false},
        {"empty", "", false},
        {"ascii with space and punctuation", "Anna's MacBook Pro (2)", true},
        {"32 two-byte letters", cyrillic64, true},
        {"symbol and combining mark", "\U0001F4BB e\u0301", true},
        {"tab", "Mac\tBook", false},
        {"NUL", std::string("Mac\0Book", 8), false},
        {"DEL", "Mac\x7F", false},
        {"no-break space", "Mac\u00A0Book", false},
        {"ideographic space", "Mac\u3000Book", false},
        {"line separator", "Mac\u2028", false},
        {"unassigned code point", "\u0378", false},
        {"invalid byte", "Mac\xFF", false},
        {"truncated sequence", "Mac\xC3", false},
        {"overlong encoding", "\xC0\xAF", false},
        {"encoded surrogate", "\xED\xA0\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ValidDeviceName(c.name), c.want);
    }
}

TEST(ValidDeviceOS, AcceptsKnownPlatformWithDottedNumber) {
    struct Case {
        std::string version;
        bool want;
    };
    // The form is a known platform name in exact case, one space, then groups of ASCII digits
    // joined by single dots. With 24 digits the macOS string has 30 bytes and passes; one more
    // digit is too many.
    const Case cases[] = {
        {"macOS 14.5", true},
        {"Windows 10.0.22631", true},
        {"Android 14", true},
        {"macOS 14", true},
        {"Android 14.0.1", true},
        {"macOS " + std::string(24, '1'), true},
        {"macOS " + std::string(25, '1'), false},
        {"macOS", false},
        {"macOS ", false},
        {"macOS 14.", false},
        {"macOS .14", false},
        {"macOS 14..1", false},
        {"Linux 6.1", false},
        {"macos 14", false},
        {"macOS 14 beta", false},
        {"macOS  14", false},
        {"macOS 14a", false},
        {"macOS \xD9\xA1", false},  // a non-ASCII digit
        {" macOS 14", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(ValidDeviceOS(c.version), c.want);
    }
}

TEST(WithDeviceOS, WrapsOnlyPresentSignersWithValidOS) {
    // A missing signer stays missing and is not wrapped, so callers can still test the result for
    // null.
    EXPECT_EQ(WithDeviceOS(nullptr, "macOS 14.5"), nullptr);

    auto signer = std::make_shared<FakeSigner>("MacBook", 4, 4);
    // With an unusable OS the very same signer comes back, so its proof stays at version 1 instead
    // of failing.
    EXPECT_EQ(WithDeviceOS(signer, "Linux 6.1"), signer);
    EXPECT_EQ(WithDeviceOS(signer, ""), signer);

    auto wrapped = WithDeviceOS(signer, "macOS 14.5");
    ASSERT_NE(wrapped, nullptr);
    EXPECT_NE(wrapped, signer);
    EXPECT_EQ(wrapped->Name(), "MacBook");
    EXPECT_EQ(wrapped->PublicKey(), signer->PublicKey());
    const auto msg = Bytes("hello");
    // Comparing two signatures works because the fake returns constant bytes; ECDSA signatures
    // normally differ from call to call.
    EXPECT_EQ(wrapped->Sign(msg), signer->Sign(msg));
    EXPECT_EQ(signer->lastMessage(), msg);
}

TEST(DeviceProof, VersionOneLayoutAndSignedMessage) {
    const PairIDs p;
    FakeSigner signer("MacBook", 91, 71);
    auto proof = DeviceProof(signer, p.id, p.up, p.down);
    ASSERT_TRUE(proof.has_value());
    // Three header bytes, key, signature and the seven bytes of "MacBook", 172 in all. The name
    // has no length of its own in this version and extends to the end.
    ASSERT_EQ(proof->size(), 3u + 91 + 71 + 7);

    // Version, key length and signature length, one byte each.
    std::vector<std::uint8_t> want{1, 91, 71};
    const auto key = signer.PublicKey();
    const auto sig = std::vector<std::uint8_t>(71, 0x53);
    want.insert(want.end(), key.begin(), key.end());
    want.insert(want.end(), sig.begin(), sig.end());
    const auto name = Bytes("MacBook");
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(*proof, want);
    EXPECT_EQ(signer.lastMessage(), expectedMessage(p, 1, "MacBook", ""));
}

TEST(DeviceProof, VersionTwoCarriesNameLengthAndOS) {
    const PairIDs p;
    auto inner = std::make_shared<FakeSigner>("MacBook", 91, 71);
    auto signer = WithDeviceOS(inner, "macOS 14.5");
    auto proof = DeviceProof(*signer, p.id, p.up, p.down);
    ASSERT_TRUE(proof.has_value());
    // Compared with version 1 there is one more byte for the name length and ten for "macOS 14.5",
    // which makes 183.
    ASSERT_EQ(proof->size(), 3u + 91 + 71 + 7 + 1 + 10);
    EXPECT_EQ((*proof)[0], 2);
    // Index 165 holds the name length; name and OS follow from 166 without a separator.
    const std::size_t nameAt = 3 + 91 + 71;
    EXPECT_EQ((*proof)[nameAt], 7);
    EXPECT_EQ(std::string(proof->begin() + nameAt + 1, proof->end()), "MacBookmacOS 14.5");
    // The wrapper passes signing on, so the inner signer is where the message can be inspected.
    EXPECT_EQ(inner->lastMessage(), expectedMessage(p, 2, "MacBook", "macOS 14.5"));
}

TEST(DeviceProof, UnusableNamesAreReplacedNotRefused) {
    struct Case {
        const char* label;
        std::string name;
        // The name expected in the proof and in the signed message.
        std::string used;
    };
    const Case cases[] = {
        {"64 bytes kept", std::string(64, 'n'), std::string(64, 'n')},
        {"65 bytes", std::string(65, 'n'), "tobiri"},
        {"empty", "", "tobiri"},
        {"tab", "Mac\tBook", "tobiri"},
        {"invalid UTF-8", "Mac\xFF", "tobiri"},
    };
    const PairIDs p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeSigner signer(c.name, 8, 8);
        auto proof = DeviceProof(signer, p.id, p.up, p.down);
        ASSERT_TRUE(proof.has_value());
        // Without a name length, the name is everything after 3 header, 8 key and 8 signature
        // bytes, that is from index 19.
        EXPECT_EQ(std::string(proof->begin() + 3 + 8 + 8, proof->end()), c.used);
        // The replacement has to be made before signing. If the message still held the refused
        // name, a message rebuilt from the proof would not match the signature.
        EXPECT_EQ(signer.lastMessage(), expectedMessage(p, 1, c.used, ""));

        auto withOS = WithDeviceOS(std::make_shared<FakeSigner>(c.name, 8, 8), "Android 14");
        auto proof2 = DeviceProof(*withOS, p.id, p.up, p.down);
        ASSERT_TRUE(proof2.has_value());
        // In version 2 index 19 is the name length, which must describe the name used: 64 for the
        // kept one and 6 for the replacement.
        EXPECT_EQ((*proof2)[3 + 8 + 8], c.used.size());
    }
}

TEST(DeviceProof, KeyAndSignatureSizesAreBounded) {
    struct Case {
        std::size_t keyLen;
        std::size_t sigLen;
        bool ok;
    };
    // Keys of 1 to 128 bytes and signatures of 1 to 80 are accepted, both ends included. An empty
    // key or signature, which P256Signer returns when OpenSSL fails, is refused.
    const Case cases[] = {
        {1, 1, true},    {128, 80, true}, {0, 8, false},
        {129, 8, false}, {8, 0, false},   {8, 81, false},
    };
    const PairIDs p;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.keyLen << " sig " << c.sigLen);
        FakeSigner signer("n", c.keyLen, c.sigLen);
        auto proof = DeviceProof(signer, p.id, p.up, p.down);
        ASSERT_EQ(proof.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(proof.error(), Error::ErrDeviceRequired);
            EXPECT_EQ(proof.error().message(), "device authentication required");
        }
    }
}

// The real signer is an ECDSA P-256 key in DER form; check that the proof's signature verifies
// over exactly the message the server rebuilds, and not over another pair's.
class P256Signer : public DeviceSigner {
public:
    // Key generation gives null on failure and the constructor does not throw, so a test has to
    // call ok() before using the signer.
    P256Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
    ~P256Signer() override { EVP_PKEY_free(key_); }
    // The object owns a raw key pointer; a copy would free the same key twice.
    P256Signer(const P256Signer&) = delete;
    P256Signer& operator=(const P256Signer&) = delete;

    bool ok() const { return key_ != nullptr; }

    std::string Name() const override { return "Test Mac"; }

    std::vector<std::uint8_t> PublicKey() const override {
        // Starting from null makes i2d_PUBKEY allocate the buffer itself, which then has to be
        // released with OPENSSL_free.
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key_, &der);
        if (n <= 0) {
            return {};
        }
        std::vector<std::uint8_t> out(der, der + n);
        OPENSSL_free(der);
        return out;
    }

    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> message) const override {
        std::vector<std::uint8_t> sig(80);
        // Carries the capacity in and the actual length out. A DER signature for P-256 takes at
        // most 72 bytes, so 80 is enough.
        std::size_t sigLen = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok =
            ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &sigLen, message.data(), message.size()) == 1;
        // Accepts null, so this one call serves the success path and every failure path.
        EVP_MD_CTX_free(ctx);
        if (!ok) {
            return {};
        }
        // The DER length varies between signatures; without the cut, unused zero bytes would count
        // as part of the signature.
        sig.resize(sigLen);
        return sig;
    }

private:
    EVP_PKEY* key_;
};

// Returns false for a bad signature and also when the key cannot be decoded or the setup fails.
bool verifies(std::span<const std::uint8_t> keyDER, std::span<const std::uint8_t> sig,
              const std::vector<std::uint8_t>& message) {
    // d2i_PUBKEY moves the pointer it is given past the bytes read, so it gets a separate
    // variable.
    const unsigned char* p = keyDER.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(keyDER.size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        key != nullptr && ctx != nullptr &&
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(DeviceProof, P256SignatureVerifiesOverThePairsMessage) {
    auto inner = std::make_shared<P256Signer>();
    ASSERT_TRUE(inner->ok());
    const PairIDs p;
    // The empty OS leaves the signer unwrapped and exercises version 1; the other value exercises
    // version 2 with the same key.
    for (const std::string os : {"", "Windows 10.0.22631"}) {
        SCOPED_TRACE(os);
        auto signer = WithDeviceOS(inner, os);
        auto proof = DeviceProof(*signer, p.id, p.up, p.down);
        ASSERT_TRUE(proof.has_value());

        std::span<const std::uint8_t> rest = *proof;
        const int version = rest[0];
        const std::size_t keyLen = rest[1];
        // Read from the proof because the signature length changes from one signing to the next.
        const std::size_t sigLen = rest[2];
        EXPECT_EQ(version, os.empty() ? 1 : 2);
        EXPECT_EQ(keyLen, 91u);  // DER SubjectPublicKeyInfo of an uncompressed P-256 point
        const auto key = rest.subspan(3, keyLen);
        // With a 91-byte key the signature begins at index 94.
        const auto sig = rest.subspan(3 + keyLen, sigLen);

        // Key and signature come from the proof alone, while the message is rebuilt from values
        // the test already knows.
        EXPECT_TRUE(verifies(key, sig, expectedMessage(p, version, "Test Mac", os)));
        PairIDs other;
        // One flipped bit in a salt stands for another pair. Since the same key and signature have
        // just verified, a false result here comes from the changed message.
        other.down[0] ^= 1;
        EXPECT_FALSE(verifies(key, sig, expectedMessage(other, version, "Test Mac", os)));
    }
}

}  // namespace
}  // namespace vantu::proto
