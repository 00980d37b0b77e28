/*
 * Holds the signing code to fixed answers: digests, request and response MACs, nonce and path
 * formats, and the texts and reasons of the error codes. The free functions and a Signer kept
 * across calls must give the same expected MACs, and a further check sets both against OpenSSL's
 * HMAC. A response MAC takes the request's MAC as an input, so the tests sign the create request
 * first and hand its result on.
 */
#include "video/protocol.hpp"

#include "diag/diag.hpp"
#include "textx/hex.hpp"
#include "video/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace vantu::video {
namespace {

// Known answers computed independently (Python's hmac and hashlib) with the key 00 01 .. 1f.
std::array<std::uint8_t, 32> testKey() {
    std::array<std::uint8_t, 32> k{};
    std::iota(k.begin(), k.end(), 0);
    return k;
}

// Part of the signed paths, so the expected MACs hold only for this value.
constexpr const char* sid = "00112233445566778899aabbccddeeff";
// SHA-256 of no bytes. It also goes into the signed requests, so a wrong value here would break
// the MAC tests too.
constexpr const char* emptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Signing, DigestIsLowerCaseSha256) {
    EXPECT_EQ(digest({}), emptyDigest);
    const std::string hello = "hello";
    EXPECT_EQ(digest({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}),
              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

TEST(Signing, RequestAndResponseMacsMatchKnownAnswers) {
    const auto key = testKey();
    const std::string create =
        signRequest(key, "POST", controlPath(sid), "1700000000123", emptyDigest, "");
    EXPECT_EQ(create, "2fcf7ff39654ac7bdec1c944d1f78bbd87d4bc75f25a04b6b24eefbdf19481ef");
    const std::string nonce = "0123456789abcdef0123456789ABCDEF";
    const std::string answer =
        signResponse(key, create, 201,
                     digest({reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()}));
    EXPECT_EQ(answer, "95e6e0654caf51aa590237957d0b6e2cdc4d5236d16bd6d157347df957ed65ab");
    EXPECT_EQ(signRequest(key, "GET", segmentPath(sid, 7), "1700000000123", emptyDigest, nonce),
              "9463de1e5705073bb4ef876e3575b6a04d334108025309a13964c5c843a80e06");
}

// A signer keyed once gives the known answers however often and in whatever order it is
// used (nothing of one MAC carries over into the next), also after a move; keys of any
// length give what OpenSSL's one-shot HMAC gives over the fields and their zero bytes.
TEST(Signing, AReusedSignerGivesTheOneShotMacs) {
    const auto key = testKey();
    Signer first(key);
    const std::string nonce = "0123456789abcdef0123456789ABCDEF";
    const std::string nonceDigest =
        digest({reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()});
    // Each round moves the signer out and back. Before the last round's MACs it has been moved
    // five times and has made six MACs, so state lost or left behind would show as a mismatch.
    for (int round = 0; round < 3; ++round) {
        Signer signer = std::move(first);
        const std::string create =
            signer.signRequest("POST", controlPath(sid), "1700000000123", emptyDigest, "");
        EXPECT_EQ(create, "2fcf7ff39654ac7bdec1c944d1f78bbd87d4bc75f25a04b6b24eefbdf19481ef")
            << round;
        EXPECT_EQ(signer.signResponse(create, 201, nonceDigest),
                  "95e6e0654caf51aa590237957d0b6e2cdc4d5236d16bd6d157347df957ed65ab")
            << round;
        EXPECT_EQ(
            signer.signRequest("GET", segmentPath(sid, 7), "1700000000123", emptyDigest, nonce),
            "9463de1e5705073bb4ef876e3575b6a04d334108025309a13964c5c843a80e06")
            << round;
        // Refills the moved-from signer; without this the next round would start from one that has
        // given its state away.
        first = std::move(signer);
    }
    // HMAC pads a key of up to 64 bytes, the SHA-256 block size, with zeros and hashes a longer
    // one first; 64 and 65 sit on either side of that switch.
    for (const std::size_t len : std::initializer_list<std::size_t>{0, 1, 32, 64, 65, 200}) {
        std::vector<std::uint8_t> k(len);
        std::iota(k.begin(), k.end(), std::uint8_t{7});
        Signer signer(k);
        for (int round = 0; round < 2; ++round) {
            // Each field ends in a zero byte, the empty third one included: 3 + 1 + 2 + 1 + 0 + 1
            // = 8 bytes. The zeros are added as characters because a literal converted to a string
            // would be cut at the first one.
            const std::string fields = std::string("GET") + '\0' + "/p" + '\0' + '\0';
            std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
            unsigned int mdLen = 0;
            // An empty vector's data() may be null, so a key of length 0 gets a real address
            // instead; the byte behind it does not enter the MAC.
            static constexpr std::uint8_t noKey = 0;
            ASSERT_NE(HMAC(EVP_sha256(), len == 0 ? &noKey : k.data(), static_cast<int>(len),
                           reinterpret_cast<const unsigned char*>(fields.data()), fields.size(),
                           md.data(), &mdLen),
                      nullptr);
            const std::string want =
                textx::hexEncode(std::span<const std::uint8_t>(md.data(), mdLen));
            EXPECT_EQ(signer.sign({"GET", "/p", ""}), want) << len << " round " << round;
            EXPECT_EQ(sign(k, {"GET", "/p", ""}), want) << len;
        }
    }
}

TEST(Signing, EqualIsExactAndCaseSensitive) {
    const std::string mac = "95e6e0654caf51aa590237957d0b6e2cdc4d5236d16bd6d157347df957ed65ab";
    std::string upper = mac;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(equal(mac, mac));
    EXPECT_FALSE(equal(mac, upper));
    EXPECT_FALSE(equal(mac, mac.substr(1)));
    EXPECT_FALSE(equal(mac, ""));
}

TEST(Signing, NonceIsThirtyTwoHexDigitsOfEitherCase) {
    EXPECT_TRUE(isNonce("0123456789abcdef0123456789ABCDEF"));
    EXPECT_FALSE(isNonce("0123456789abcdef0123456789ABCDE"));
    EXPECT_FALSE(isNonce("0123456789abcdef0123456789ABCDEFa"));
    EXPECT_FALSE(isNonce("0123456789abcdef0123456789ABCDEg"));
    EXPECT_FALSE(isNonce(""));
}

// Counters are written in plain decimal without padding, and a counter of 0 is valid.
TEST(Signing, PathsNameSessionAndCounter) {
    EXPECT_EQ(controlPath(sid), "/api/playback/00112233445566778899aabbccddeeff");
    EXPECT_EQ(uploadPath(sid, 12), "/api/playback/00112233445566778899aabbccddeeff/upload-12");
    EXPECT_EQ(segmentPath(sid, 0), "/playback/00112233445566778899aabbccddeeff/segment-0.ts");
}

TEST(VideoErrors, TextsAndDiagnosticReasons) {
    EXPECT_EQ(statusError(429).message(), "video: HTTP 429");
    EXPECT_EQ(errorStatus(statusError(503)), 503);
    // An error that did not come from an HTTP status gives 0.
    EXPECT_EQ(errorStatus(make_error_code(Error::responseAuthError)), 0);
    EXPECT_EQ(diag::Class(statusError(429)), "http_429");
    EXPECT_EQ(diag::Class(Error::responseAuthError), "response_authentication_failed");
    EXPECT_EQ(make_error_code(Error::responseAuthError).message(),
              "video: invalid response authentication");
    EXPECT_EQ(make_error_code(Error::badServerAddress).message(),
              "video: expected server host or host:port");
    EXPECT_EQ(make_error_code(Error::badKeyLength).message(), "video: invalid key length");
    EXPECT_EQ(diag::Class(Error::invalidTransportStream), "io_or_protocol_error");
}

}  // namespace
}  // namespace vantu::video
