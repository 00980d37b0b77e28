/*
 * Tests the sealing and opening of single records under keys derived from a shared key, a salt and
 * a role. A Sealer turns plaintext into an encrypted length header followed by the encrypted
 * payload, each with its own tag and nonce, and an Opener takes the two apart in that order.
 * rawOpen decrypts with OpenSSL directly, so that layout and nonce counters are checked without
 * relying on the Opener.
 */
#include "secureconn/aead.hpp"

#include "secureconn/errors.hpp"
#include "textx/hex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace vantu::secureconn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The expected hex keys in the Derive test depend on these exact bytes, 0x00 to 0x1F, and on the
// salt of 0xAA; changing either invalidates them.
const Bytes psk = [] {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i);
    }
    return b;
}();
const Salt salt = [] {
    Salt s{};
    s.fill(0xAA);
    return s;
}();

Bytes sealOne(Sealer& s, const Bytes& plain) {
    Bytes out(plain.size() + RecordOverhead);
    const std::span<const std::uint8_t> piece(plain);
    // seal takes a list of pieces, so the one buffer is passed as a list of length one.
    auto n = s.seal(std::span(&piece, 1), out.data());
    EXPECT_TRUE(n.has_value());
    out.resize(n ? *n : 0);
    return out;
}

// Decrypts with explicit nonce counters, independently of the opener.
Bytes rawOpen(const std::array<std::uint8_t, 32>& key, std::uint64_t ctr,
              std::span<const std::uint8_t> sealed) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) {
        // The counter goes little-endian into the first 8 of the 12 nonce bytes and the last 4
        // stay zero, so counter 1 gives a 01 followed by eleven zeros.
        nonce[i] = static_cast<std::uint8_t>(ctr >> (8 * i));
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The last 16 bytes are the tag, so sealed must hold at least that many or the size wraps
    // around.
    Bytes out(sealed.size() - 16);
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<std::uint8_t*>(sealed.data() + out.size()));
    // GCM hands out plaintext before the tag is checked; the outcome of this call decides whether
    // it may be returned.
    const int ok = EVP_DecryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_free(c);
    return ok == 1 ? out : Bytes{};
}

TEST(Derive, MatchesHKDFWithTheDirectionLabels) {
    EXPECT_EQ(textx::hexEncode(*derive(psk, salt, proto::RoleUp)),
              "9fc4fb0090effb7f1814269cec4edc7ca1a3b48fd390ed37e49409be4c8bf0ce");
    EXPECT_EQ(textx::hexEncode(*derive(psk, salt, proto::RoleDown)),
              "ced5a52c6d760e3dfe388a4dd6a3f0992c657429fe47c31bc08831c40ad9235e");
    EXPECT_EQ(HKDFInfo(proto::RoleUp).size(), 11u);
    EXPECT_EQ(HKDFInfo(proto::RoleDown).size(), 13u);
}

TEST(Sealer, RecordSizesAndNonceCountersAreExact) {
    auto s = Sealer::create(psk, salt, proto::RoleUp).value();
    const auto key = derive(psk, salt, proto::RoleUp).value();

    const Bytes one = sealOne(s, {0x42});
    // 18 is the 2-byte big-endian length plus its 16-byte tag; the payload and a second tag
    // follow. Record k, counted from 0, uses nonce 2k for the length and 2k + 1 for the payload,
    // hence 2 and 3 for the second record.
    ASSERT_EQ(one.size(), 18u + 1 + 16);
    EXPECT_EQ(rawOpen(key, 0, std::span(one).first(18)), (Bytes{0x00, 0x01}));
    EXPECT_EQ(rawOpen(key, 1, std::span(one).subspan(18)), (Bytes{0x42}));

    const Bytes big(proto::MaxRecordPayload, 0x5A);
    const Bytes second = sealOne(s, big);
    ASSERT_EQ(second.size(), 18u + 65535 + 16);
    EXPECT_EQ(rawOpen(key, 2, std::span(second).first(18)), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(rawOpen(key, 3, std::span(second).subspan(18)), big);
}

TEST(Sealer, RefusedPlaintextsLeaveTheCounterAlone) {
    auto s = Sealer::create(psk, salt, proto::RoleUp).value();
    const auto key = derive(psk, salt, proto::RoleUp).value();
    Bytes out(proto::MaxRecordPayload + 1 + RecordOverhead);
    const Bytes tooBig(proto::MaxRecordPayload + 1, 1);
    const std::span<const std::uint8_t> big(tooBig);
    EXPECT_EQ(s.seal(std::span(&big, 1), out.data()).error(), Error::ErrRecordTooLarge);
    const std::span<const std::uint8_t> none;
    EXPECT_EQ(s.seal(std::span(&none, 1), out.data()).error(), Error::ErrEmptyRecord);
    EXPECT_EQ(s.counterValue(), 0u);
    const Bytes next = sealOne(s, {7});
    EXPECT_EQ(rawOpen(key, 1, std::span(next).subspan(18)), (Bytes{7}));
}

TEST(Sealer, PiecesSealLikeTheirConcatenation) {
    auto a = Sealer::create(psk, salt, proto::RoleUp).value();
    auto b = Sealer::create(psk, salt, proto::RoleUp).value();
    const Bytes head{1, 2, 3};
    const Bytes tail{4, 5, 6, 7};
    const std::span<const std::uint8_t> pieces[] = {head, tail};
    Bytes out(7 + RecordOverhead);
    ASSERT_EQ(a.seal(pieces, out.data()).value(), out.size());
    // Both sealers start at counter 0 with the same key, and GCM is deterministic, so equal
    // plaintext must give equal bytes.
    EXPECT_EQ(out, sealOne(b, {1, 2, 3, 4, 5, 6, 7}));
}

TEST(Sealer, NeedsRekeyAfterTwoToTheThirtyOneRecords) {
    auto s = Sealer::create(psk, salt, proto::RoleUp).value();
    // Two nonces go to each record, so this skips 2^31 - 2 records; the two sealed below bring the
    // total to 2^31 - 1 and then 2^31.
    s.skipForTest(2 * ((std::uint64_t{1} << 31) - 2));
    sealOne(s, {1});
    EXPECT_FALSE(s.NeedsRekey()) << "after 2^31 - 1 records";
    sealOne(s, {1});
    EXPECT_TRUE(s.NeedsRekey()) << "after 2^31 records";
}

TEST(Opener, EveryChangedByteFailsAuthentication) {
    auto s = Sealer::create(psk, salt, proto::RoleUp).value();
    const Bytes record = sealOne(s, {1, 2, 3});
    for (std::size_t i = 0; i < record.size(); ++i) {
        Bytes bad = record;
        bad[i] ^= 0x01;
        auto o = Opener::create(psk, salt, proto::RoleUp).value();
        auto len = o.openHeader(std::span<const std::uint8_t, HeaderLen>(bad.data(), HeaderLen));
        // Bytes 0 to 17 break the header; from 18 on the length still opens as 3 and only the
        // payload fails.
        if (i < HeaderLen) {
            EXPECT_EQ(len.error(), Error::ErrAuthentication) << "byte " << i;
            continue;
        }
        ASSERT_EQ(len.value(), 3u);
        EXPECT_EQ(o.openPayload(std::span(bad).subspan(HeaderLen)), Error::ErrAuthentication)
            << "byte " << i;
    }
}

TEST(Opener, OtherRoleOrKeyNeverAuthenticates) {
    auto s = Sealer::create(psk, salt, proto::RoleUp).value();
    const Bytes record = sealOne(s, {9});
    Bytes otherKey = psk;
    otherKey[0] ^= 1;
    auto wrongRole = Opener::create(psk, salt, proto::RoleDown).value();
    auto wrongKey = Opener::create(otherKey, salt, proto::RoleUp).value();
    const std::span<const std::uint8_t, HeaderLen> head(record.data(), HeaderLen);
    EXPECT_EQ(wrongRole.openHeader(head).error(), Error::ErrAuthentication);
    EXPECT_EQ(wrongKey.openHeader(head).error(), Error::ErrAuthentication);
}

}  // namespace
}  // namespace vantu::secureconn
