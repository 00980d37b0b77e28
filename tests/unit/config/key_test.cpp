/*
 * Pins down the text forms of a client key: bare hex digits, a plain link with a host, and a
 * masked link that packs format byte, key and masked host into base62. Helpers build payloads by
 * hand, so the parser can be fed input that the link builder itself would refuse. Fixed vectors
 * guard the masking and the layout, since a matching mistake in builder and parser would survive a
 * round trip. Further tests cover the host rule, the length limits of both link formats, endpoints
 * and message texts.
 */
#include "config/key.hpp"

#include "config/base62.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::config {
namespace {

const std::string hexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The same key as hexKey, in bytes. The table of parse cases expects this value whenever a case
// succeeds.
PSKBytes counting() {
    PSKBytes psk{};
    for (std::size_t i = 0; i < psk.size(); ++i) {
        psk[i] = static_cast<std::uint8_t>(i);
    }
    return psk;
}

std::string upper(std::string s) {
    for (auto& c : s) {
        // Only a to f are changed, which is all the letters a hex key can have.
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// A masked link built from raw payload bytes, bypassing every check of the link builder.
std::string rawMaskedLink(const std::vector<std::uint8_t>& payload) {
    // Base62 treats the payload as one number, so leading zero bytes would be lost. A payload
    // starting with format byte 0x01 or 0x02 keeps its length.
    return std::string(MaskedLinkPrefix) + base62Encode(payload);
}

// Payload with format byte, key and the masked form of `host`.
std::vector<std::uint8_t> maskedPayload(std::uint8_t format, const PSKBytes& psk,
                                        std::string_view host) {
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + PSKSize + host.size());
    payload.push_back(format);
    payload.insert(payload.end(), psk.begin(), psk.end());
    payload.insert(payload.end(), host.begin(), host.end());
    // Only the host part at the end is masked; format byte and key stay readable, because the
    // parser needs the key to undo the mask. The span is taken after the last insert, so no later
    // growth of the vector can leave it dangling.
    std::span<std::uint8_t> masked(payload.data() + 1 + PSKSize, host.size());
    // xorKeyHost works in place and returns an error code, so false means success.
    EXPECT_FALSE(xorKeyHost(masked, psk));
    return payload;
}

// A host of exactly `n` bytes made of 63-byte labels.
std::string hostOfLength(std::size_t n) {
    std::string host;
    while (host.size() < n) {
        if (!host.empty()) {
            host.push_back('.');
        }
        // The last label takes what is left. For n = 149 the labels are 63, 63 and 21 bytes long,
        // and the two dots between them make 149.
        const std::size_t label = std::min<std::size_t>(63, n - host.size());
        host.append(label, 'a');
    }
    if (host.back() == '.') {
        host.back() = 'b';
    }
    return host;
}

// Computed independently (HMAC-based HKDF and integer base conversion) for a key of bytes
// 0..31 and the host "vpn.example.com"; it pins the mask labels and the payload layout.
const std::string knownMaskedLink =
    "tobiri://v1/1QybtFbPu316B4nFOKxDYZEET2anWpI5ow6QeFo8KWyf1YgHel2DM8f8K3G4z5lt";

// One input text with its expected outcome. For accepted texts `host` holds the expected host,
// which is empty for a bare key.
struct ParseCase {
    const char* name;
    std::string text;
    Error want;  // ErrInvalidKey etc.; unused when ok
    bool ok;
    std::string host;
};

template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
    // gtest makes this part of the test's name, so names in the table must be unique and consist
    // of letters, digits or underscores.
    return param.param.name;
}

class ParseClientKeyTable : public ::testing::TestWithParam<ParseCase> {};

// The key is not part of the table: all accepted texts encode counting(), so only the host differs
// from case to case.
TEST_P(ParseClientKeyTable, ParsesOrRejects) {
    const auto& c = GetParam();
    auto key = ParseClientKey(c.text);
    if (c.ok) {
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(key->Host, c.host);
        EXPECT_EQ(key->PSK, counting());
    } else {
        ASSERT_FALSE(key);
        // The exact error is compared, because similar texts fail for different reasons and the
        // user sees the matching message.
        EXPECT_EQ(key.error(), c.want) << key.error().message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseClientKeyTable,
    ::testing::Values(
        ParseCase{"BareLower", hexKey, {}, true, ""},
        ParseCase{"BareUpper", upper(hexKey), {}, true, ""},
        ParseCase{"Bare63Digits", hexKey.substr(1), Error::ErrInvalidKey, false, ""},
        ParseCase{"Bare65Digits", hexKey + "0", Error::ErrInvalidKey, false, ""},
        ParseCase{"BareNonHex", "g" + hexKey.substr(1), Error::ErrInvalidKey, false, ""},
        ParseCase{"BareWithSpace", " " + hexKey, Error::ErrInvalidKey, false, ""},
        ParseCase{"Empty", "", Error::ErrInvalidKey, false, ""},
        ParseCase{"TooLong", std::string(257, 'a'), Error::ErrKeyTooLong, false, ""},
        ParseCase{"TooLongLink", "vantu://" + std::string(249, 'a'), Error::ErrKeyTooLong, false,
                  ""},
        ParseCase{"Longest", std::string(256, 'a'), Error::ErrInvalidKey, false, ""},
        ParseCase{"Plain", "vantu://vpn.example.com/" + hexKey, {}, true, "vpn.example.com"},
        ParseCase{"PlainUpperDigits", "vantu://h/" + upper(hexKey), {}, true, "h"},
        ParseCase{"PlainIPv4", "vantu://192.0.2.1/" + hexKey, {}, true, "192.0.2.1"},
        ParseCase{"PlainNoHost", "vantu://" + hexKey, Error::ErrInvalidKeyHost, false, ""},
        ParseCase{"PlainEmptyHost", "vantu:///" + hexKey, Error::ErrInvalidKeyHost, false, ""},
        ParseCase{"PlainNoSlash", "vantu://vpn.example.com", Error::ErrInvalidKey, false, ""},
        ParseCase{"PlainShortDigits", "vantu://h/" + hexKey.substr(2), Error::ErrInvalidKey, false,
                  ""},
        ParseCase{"PlainExtraSlash", "vantu://h/" + hexKey + "/", Error::ErrInvalidKey, false, ""},
        ParseCase{"PlainLabel64", "vantu://" + std::string(64, 'a') + ".com/" + hexKey,
                  Error::ErrInvalidKeyHost, false, ""},
        ParseCase{"PlainLabel63",
                  "vantu://" + std::string(63, 'a') + ".com/" + hexKey,
                  {},
                  true,
                  std::string(63, 'a') + ".com"},
        ParseCase{"PlainTrailingDot", "vantu://vpn.example.com./" + hexKey,
                  Error::ErrInvalidKeyHost, false, ""},
        ParseCase{"PlainPort", "vantu://h:80/" + hexKey, Error::ErrInvalidKeyHost, false, ""},
        ParseCase{"PrefixIsCaseSensitive", "VANTU://h/" + hexKey, Error::ErrInvalidKey, false, ""},
        ParseCase{"Masked", knownMaskedLink, {}, true, "vpn.example.com"},
        ParseCase{"MaskedEmptyPayload", "tobiri://v1/", Error::ErrInvalidTobiriKey, false, ""},
        ParseCase{"MaskedLeadingZero", "tobiri://v1/0" + knownMaskedLink.substr(12),
                  Error::ErrInvalidTobiriKey, false, ""},
        ParseCase{"MaskedSign", "tobiri://v1/+" + knownMaskedLink.substr(12),
                  Error::ErrInvalidTobiriKey, false, ""},
        ParseCase{"MaskedBadDigit", knownMaskedLink + "_", Error::ErrInvalidTobiriKey, false, ""},
        ParseCase{"MaskedZero", "tobiri://v1/0", Error::ErrInvalidTobiriKey, false, ""},
        ParseCase{"OtherVersion", "tobiri://v2/" + knownMaskedLink.substr(12), Error::ErrInvalidKey,
                  false, ""}),
    caseName<ParseCase>);

// Together with the "Masked" parse case this checks both directions against the fixed text. A
// change to the mask or the layout would break links already handed out, and it shows up here.
TEST(MaskedLink, BuildsTheKnownText) {
    auto link = maskedAccessLink("vpn.example.com", counting());
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, knownMaskedLink);
}

TEST(MaskedLink, RoundTripsHostsOfManyShapes) {
    PSKBytes psk{};
    // A key other than counting(), so the round trip does not hinge on the one key used by the
    // vectors.
    psk.fill(0xa5);
    // Includes a one-byte host and one with capitals; the host must come back byte for byte,
    // without being lowercased.
    for (const std::string host : {"a", "1.2.3.4", "xn--p1ai", "A-b.C-d.example", "x.y"}) {
        auto link = maskedAccessLink(host, psk);
        ASSERT_TRUE(link) << host;
        auto key = ParseClientKey(*link);
        ASSERT_TRUE(key) << host;
        EXPECT_EQ(key->Host, host);
        EXPECT_EQ(key->PSK, psk);
    }
}

// The largest host for this format. The payload is 1 + 32 + 149 = 182 bytes, which takes 244
// base62 digits; with the 12-character prefix that is 256, exactly the limit.
TEST(MaskedLink, Host149FitsTheTextLimitAndParses) {
    const std::string host = hostOfLength(149);
    ASSERT_TRUE(ValidKeyHost(host));
    auto link = maskedAccessLink(host, counting());
    ASSERT_TRUE(link);
    EXPECT_LE(link->size(), MaxKeyText);
    auto key = ParseClientKey(*link);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Host, host);
}

TEST(MaskedLink, Host150IsTooLongForV1) {
    const std::string host = hostOfLength(150);
    // The host itself obeys the host rule, so the errors below come from the length limit of the
    // masked format and not from a bad name.
    ASSERT_TRUE(ValidKeyHost(host));
    // Built by hand because maskedAccessLink refuses this host, as the last check of this test
    // shows.
    const auto payload = maskedPayload(0x01, counting(), host);
    // parseMaskedKey gets the digits without the prefix, which goes around the whole-text limit
    // and reaches the host length check behind it.
    auto key = parseMaskedKey(base62Encode(payload));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), Error::ErrHostTooLongV1);
    // Its text is 257 bytes, so the whole-text limit stops it first.
    auto whole = ParseClientKey(rawMaskedLink(payload));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), Error::ErrKeyTooLong);
    EXPECT_EQ(maskedAccessLink(host, counting()).error(), Error::ErrHostTooLongV1);
}

TEST(MaskedLink, RejectsMalformedPayloads) {
    const auto good = maskedPayload(0x01, counting(), "h");
    // The unchanged payload has to parse first; otherwise the rejections below could have some
    // other cause.
    ASSERT_TRUE(ParseClientKey(rawMaskedLink(good)));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    auto wrongFormat = good;
    wrongFormat[0] = 0x02;
    // Format byte and key but no host: 1 + 32 = 33 bytes. At least one host byte is required, so
    // 34 is the shortest payload that can be accepted.
    std::vector<std::uint8_t> headerOnly(good.begin(), good.begin() + 33);
    // Cut off inside the key, so a parser that copied 32 key bytes without checking the length
    // would read past the end.
    std::vector<std::uint8_t> tooShort(good.begin(), good.begin() + 20);
    for (const auto& c : {Case{"format 0x02", wrongFormat}, Case{"exactly 33 bytes", headerOnly},
                          Case{"20 bytes", tooShort}}) {
        auto key = ParseClientKey(rawMaskedLink(c.payload));
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error(), Error::ErrInvalidTobiriKey) << c.name;
    }
}

TEST(MaskedLink, UnmaskedHostMustPassTheHostRule) {
    // Each host is masked with the right key and so comes out intact; the rejection is due to the
    // host rule being applied after unmasking.
    for (const std::string host : {"bad_host", "-a", "a..b", "a."}) {
        auto key = ParseClientKey(rawMaskedLink(maskedPayload(0x01, counting(), host)));
        ASSERT_FALSE(key) << host;
        EXPECT_EQ(key.error(), Error::ErrInvalidKeyHost) << host;
    }
}

TEST(MaskedLink, AlteredKeyUnmasksToAnotherHost) {
    auto payload = maskedPayload(0x01, counting(), "vpn.example.com");
    // Index 0 is the format byte, so this changes the first key byte from 0x00 to 0x01. The host
    // is still masked under the old key, and the parser derives a different mask from the altered
    // one.
    payload[1] ^= 0x01;
    auto key = ParseClientKey(rawMaskedLink(payload));
    ASSERT_FALSE(key);
    // The payload has no separate error for a changed key: the damage is noticed through the host,
    // which for this fixed input no longer passes the host rule.
    EXPECT_EQ(key.error(), Error::ErrInvalidKeyHost);
}

// Applying the same XOR twice restores the input, which is why one function serves both for
// building and for parsing links.
TEST(XorKeyHost, IsItsOwnInverseAndDependsOnTheKey) {
    const std::string host = "vpn.example.com";
    std::vector<std::uint8_t> bytes(host.begin(), host.end());
    const PSKBytes psk = counting();
    ASSERT_FALSE(xorKeyHost(bytes, psk));
    const auto masked = bytes;
    EXPECT_NE(std::string(masked.begin(), masked.end()), host);
    ASSERT_FALSE(xorKeyHost(bytes, psk));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), host);

    PSKBytes other = psk;
    // A single bit in the last key byte is flipped, 0x1f to 0x9f, so a mask derived from only the
    // front of the key would fail the check below.
    other[31] ^= 0x80;
    std::vector<std::uint8_t> again(host.begin(), host.end());
    ASSERT_FALSE(xorKeyHost(again, other));
    EXPECT_NE(again, masked);
}

TEST(XorKeyHost, MaskIsAPrefixOfOneStream) {
    // The mask for n bytes is the first n bytes of one HKDF output, so a shorter host is masked
    // by a prefix of a longer host's mask.
    std::vector<std::uint8_t> longZeros(40, 0);
    // XOR with zeros leaves the mask itself, so both buffers hold pure mask bytes after the calls.
    std::vector<std::uint8_t> shortZeros(7, 0);
    ASSERT_FALSE(xorKeyHost(longZeros, counting()));
    ASSERT_FALSE(xorKeyHost(shortZeros, counting()));
    // Compares the seven short bytes with the first seven of the 40.
    EXPECT_TRUE(std::equal(shortZeros.begin(), shortZeros.end(), longZeros.begin()));
    // The same mask, computed independently, for the "vpn.example.com" vector above.
    const std::vector<std::uint8_t> knownMask = {0x04, 0xa8, 0xa1, 0x0a, 0x2b, 0xfc, 0x9d, 0x51,
                                                 0xbd, 0xa7, 0x75, 0x5b, 0xfd, 0x81, 0x82};
    // The 15 bytes match the length of "vpn.example.com", so they cover all of the mask used in
    // the known link.
    EXPECT_TRUE(std::equal(knownMask.begin(), knownMask.end(), longZeros.begin()));
}

struct HostCase {
    std::string host;
    bool valid;
};

TEST(ValidKeyHost, FollowsTheLabelRule) {
    const std::vector<HostCase> cases = {
        {"a", true},
        {"vpn.example.com", true},
        {"192.0.2.1", true},
        {"xn--p1ai", true},
        {"A-1.b2", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {hostOfLength(183), true},
        {hostOfLength(184), false},
        {"", false},
        {".", false},
        {".a", false},
        {"a.", false},
        {"a..b", false},
        {"-a", false},
        {"a-", false},
        {"a.-b", false},
        {"a_b", false},
        {"a b", false},
        {"a:1", false},
        {"\xd1\x80\xd1\x84", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        // The size is printed as well, because long hosts and unprintable bytes are hard to tell
        // apart in the output.
        EXPECT_EQ(ValidKeyHost(c.host), c.valid) << '"' << c.host << "\" size " << c.host.size();
    }
}

TEST(KeyFormat, ValidateHost) {
    struct Case {
        std::string format;
        std::string host;
        error_code want;
    };
    // An empty `want` means that the host is accepted. The two formats differ in length: v1 stops
    // at 149 bytes, while legacy takes the full 183. The format is judged before the host, so an
    // empty format with the bad host "a..b" reports the format. Format names are case-sensitive.
    const std::vector<Case> cases = {
        {"v1", "vpn.example.com", {}},
        {"legacy", "vpn.example.com", {}},
        {"v1", hostOfLength(149), {}},
        {"v1", hostOfLength(150), Error::ErrHostTooLongV1},
        {"legacy", hostOfLength(183), {}},
        {"v1", "a..b", Error::ErrInvalidKeyHost},
        {"legacy", "a..b", Error::ErrInvalidKeyHost},
        {"v2", "vpn.example.com", Error::ErrKeyFormat},
        {"", "a..b", Error::ErrKeyFormat},
        {"V1", "vpn.example.com", Error::ErrKeyFormat},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyFormat{c.format}.ValidateHost(c.host), c.want)
            << c.format << " " << c.host.size();
    }
}

TEST(ClientKey, Endpoint) {
    const ClientKey key{"vpn.example.com", counting()};
    // A key names only a host, so the port follows from the mode.
    EXPECT_EQ(key.Endpoint("video").value(), "vpn.example.com:80");
    EXPECT_EQ(key.Endpoint("http-chunked").value(), "vpn.example.com:8080");
    // Modes must match exactly: "Video" and the shortened "http" are refused like an empty one,
    // and no default port is assumed.
    for (const char* mode : {"none", "", "Video", "http"}) {
        auto ep = key.Endpoint(mode);
        ASSERT_FALSE(ep) << mode;
        EXPECT_EQ(ep.error(), Error::ErrAccessKeyMode);
    }
}

TEST(DecodePSK, AcceptsEitherCaseOnly64Digits) {
    EXPECT_EQ(DecodePSK(hexKey).value(), counting());
    EXPECT_EQ(DecodePSK(upper(hexKey)).value(), counting());
    EXPECT_EQ(EncodePSK(counting()), hexKey);
    // 62 digits, then 66: nothing is padded or cut off.
    EXPECT_FALSE(DecodePSK(hexKey.substr(2)));
    EXPECT_FALSE(DecodePSK(hexKey + "00"));
    // Still 64 characters long, so it is the "x" and not the length that causes the rejection.
    EXPECT_FALSE(DecodePSK("0x" + hexKey.substr(2)));
}

TEST(Base62, KnownValues) {
    // Zero has the digit "0", so encoding gives no empty text even for empty input.
    EXPECT_EQ(base62Encode({}), "0");
    EXPECT_EQ(base62Encode(std::vector<std::uint8_t>{0, 0}), "0");
    // The digits run 0-9, a-z, A-Z, so 61 is the last single digit and 62 carries over to "10".
    // The next line but one is 0x0f04 = 3844 = 62 * 62, hence "100".
    EXPECT_EQ(base62Encode(std::vector<std::uint8_t>{61}), "Z");
    EXPECT_EQ(base62Encode(std::vector<std::uint8_t>{62}), "10");
    EXPECT_EQ(base62Encode(std::vector<std::uint8_t>{0x0f, 0x04}), "100");
    EXPECT_EQ(base62Encode(std::vector<std::uint8_t>{0, 0, 1, 2, 3, 250, 255}), "4IX863");
    // The two leading zero bytes of the input above are gone: decoding returns the shortest byte
    // string for the number, so the two functions are inverses only for data that does not start
    // with a zero byte.
    EXPECT_EQ(base62Decode("4IX863").value(), (std::vector<std::uint8_t>{1, 2, 3, 250, 255}));
    EXPECT_EQ(base62Decode("0004IX863").value(), (std::vector<std::uint8_t>{1, 2, 3, 250, 255}));
    // Zero decodes to no bytes at all, whereas the empty text below is an error.
    EXPECT_TRUE(base62Decode("000").value().empty());
    EXPECT_FALSE(base62Decode(""));
    EXPECT_FALSE(base62Decode("12-3"));
    EXPECT_FALSE(base62Decode("\xff"));
}

// These strings are compared in full, so rewording a message has to be done here as well.
TEST(Errors, MessagesAreTheUserTexts) {
    EXPECT_EQ(error_code(Error::ErrInvalidKey).message(), "invalid vantu key");
    EXPECT_EQ(error_code(Error::ErrChooseKeySource).message(), "choose -psk or -psk-file");
    EXPECT_EQ(error_code(Error::ErrCredentialTooLarge).message(), "credential file too large");
    EXPECT_EQ(error_code(Error::ErrKeyTooLong).message(), "vantu key is too long");
    EXPECT_EQ(error_code(Error::ErrInvalidKeyHost).message(), "invalid vantu key host");
    EXPECT_EQ(error_code(Error::ErrInvalidTobiriKey).message(), "invalid tobiri key");
    EXPECT_EQ(error_code(Error::ErrHostTooLongV1).message(), "host is too long for a v1 vantu key");
    EXPECT_EQ(error_code(Error::ErrKeyFormat).message(), "VANTU_KEY_FORMAT must be legacy or v1");
    EXPECT_EQ(error_code(Error::ErrAccessKeyMode).message(),
              "vantu access keys require video or http-chunked");
    EXPECT_EQ(error_code(Error::ErrInvalidAccessLink).message(), "invalid access link");
}

}  // namespace
}  // namespace vantu::config
