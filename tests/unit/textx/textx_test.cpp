/*
 * Pins down the exact behaviour of the text and byte helpers: hex, UTF-8 decoding, quoting, host
 * and port handling, ASCII white space, query escaping and big-endian integers. Accepted inputs
 * stand next to near misses that must be refused, so a helper that becomes more lenient fails as
 * surely as one that becomes stricter. Where two helpers are inverses, the result is also taken
 * back the other way. The tests share no state and can run in any order.
 */
#include "textx/big_endian.hpp"
#include "textx/hex.hpp"
#include "textx/host_port.hpp"
#include "textx/query.hpp"
#include "textx/quote.hpp"
#include "textx/space.hpp"
#include "textx/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vantu::textx {
namespace {

// Each char keeps its bit pattern, so '\xff' becomes 255 even where char is signed.
std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // nothing: refused
    };
    // The second row gives its length explicitly, because a string built from the bare literal
    // would stop at the leading zero byte.
    const Case cases[] = {
        {"", ""},
        {"00ff7f80", std::string("\x00\xff\x7f\x80", 4)},
        {"DEADbeef", "\xde\xad\xbe\xef"},
        {"abc", std::nullopt},  // odd length
        {"0g", std::nullopt},   // not a digit
        {" 0", std::nullopt},   // no white space
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = hexDecode(c.text);
        // Asserts instead of expecting, since `*decoded` is read below and must not be touched
        // when decoding failed.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (c.bytes) {
            EXPECT_EQ(*decoded, bytesOf(*c.bytes)) << c.text;
            // Encoding yields lower case only, so "DEADbeef" comes back as "deadbeef" and the
            // input has to be lowered before comparing.
            std::string lower = c.text;
            for (char& ch : lower) {
                // The cast to unsigned char is needed because `tolower` is undefined for negative
                // values other than EOF.
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            EXPECT_EQ(hexEncode(*decoded), lower);
        }
        // `isHex` looks at the digits and not at their number: "abc" passes here although its odd
        // length makes `hexDecode` refuse it. The empty string passes both.
        EXPECT_EQ(isHex(c.text), c.bytes.has_value() || c.text == "abc") << c.text;
    }

    std::array<std::uint8_t, 2> fixed{};
    // This overload fills a buffer of fixed size: four digits fit two bytes, while the six digits
    // below would need three and are refused.
    EXPECT_TRUE(hexDecode("a0B1", fixed));
    EXPECT_EQ(fixed, (std::array<std::uint8_t, 2>{0xa0, 0xb1}));
    EXPECT_FALSE(hexDecode("a0b1c2", fixed));  // the length must match exactly
    EXPECT_EQ(hexValue('F'), 15);
    // -1 marks a character that is no digit; 0 could not, being the value of '0'.
    EXPECT_EQ(hexValue('x'), -1);
}

TEST(UTF8, DecodesWellFormedSequencesOnly) {
    struct Case {
        std::string in;
        std::size_t len;  // 0: not well formed
        char32_t rune;
    };
    // The length, not the rune, tells success from failure: a zero byte decodes to rune 0 with
    // length 1. Only the first rune is taken, so "\xc3\xa9x" gives length 2 and leaves the 'x'.
    // Its value is 3 * 64 + 0x29 = 0xe9.
    const Case cases[] = {
        {"", 0, 0},
        {"a", 1, 'a'},
        {std::string("\0", 1), 1, 0},
        {"\xc3\xa9x", 2, 0xe9},
        {"\xe2\x80\x8b", 3, 0x200b},
        {"\xf0\x9f\x98\x80", 4, 0x1f600},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"\x80", 0, 0},              // stray continuation byte
        {"\xc0\xaf", 0, 0},          // overlong
        {"\xe0\x80\xaf", 0, 0},      // overlong
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
        {"\xe2\x80", 0, 0},          // cut short
        {"\xe2(\xa1", 0, 0},         // not a continuation byte
        {"\xff", 0, 0},
    };
    for (const auto& c : cases) {
        char32_t rune = 0;
        EXPECT_EQ(decodeRune(c.in, rune), c.len) << testing::PrintToString(c.in);
        // What `rune` holds after a failure is left open, so callers should not read it then.
        if (c.len > 0) {
            EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.in);
        }
    }
}

TEST(Quote, EscapesWhatDoesNotPrint) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"привет 😀", "\"привет 😀\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"zw\u200bsp", R"("zw\u200bsp")"},  // format character
        {"\xc2\x85|\xc2\xa0|\xe2\x80\xa8", R"("\u0085|\u00a0|\u2028")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
        {"\xee\x80\x80", R"("\ue000")"},          // private use
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD prints
        {"\xc3|\xff\xfe|\xed\xa0\x80", R"("\xc3|\xff\xfe|\xed\xa0\x80")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(HostPort, SplitsAtTheStrictnessOfTheSystemSplitter) {
    struct Case {
        std::string in;
        std::string host;
        std::string port;
        AddressError err;  // {} for success
    };
    // Splitting checks only the shape, so an empty host, an empty port and the port "http" all
    // pass. Without brackets a second colon is an error, as in "::1:443", since the host's end
    // would be ambiguous. After a closing bracket a colon must follow at once, which is why
    // "[::1]x:443" counts as having no port.
    const Case cases[] = {
        {"example.com:443", "example.com", "443", {}},
        {"127.0.0.1:0", "127.0.0.1", "0", {}},
        {"[::1]:8080", "::1", "8080", {}},
        {"[fe80::1%en0]:80", "fe80::1%en0", "80", {}},
        {":80", "", "80", {}},
        {"host:", "host", "", {}},
        {"[]:1", "", "1", {}},
        {"host:http", "host", "http", {}},
        {"example.com", "", "", AddressError::missingPort},
        {"", "", "", AddressError::missingPort},
        {"[::1]", "", "", AddressError::missingPort},
        {"[::1]x:443", "", "", AddressError::missingPort},
        {"::1:443", "", "", AddressError::tooManyColons},
        {"[::1]:443:1", "", "", AddressError::tooManyColons},
        {"[::1:443", "", "", AddressError::missingBracket},
        {"[a[b]:1", "", "", AddressError::unexpectedOpenBracket},
        {"a[b:1", "", "", AddressError::unexpectedOpenBracket},
        {"a]b:1", "", "", AddressError::unexpectedCloseBracket},
        {"[ab]:1]", "", "", AddressError::unexpectedCloseBracket},
        {"[ab]:]", "", "", AddressError::unexpectedCloseBracket},
    };
    for (const auto& c : cases) {
        const auto r = splitHostPort(c.in);
        // The zero value of the enum stands for success, so the rows with `{}` take this branch.
        if (c.err == AddressError{}) {
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->port, c.port) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.err) << c.in << ": " << r.error().message();
        }
    }
    EXPECT_EQ(make_error_code(AddressError::missingPort).message(), "missing port in address");
}

TEST(HostPort, JoinsWithBracketsAroundIPv6AndParsesDecimalPorts) {
    EXPECT_EQ(joinHostPort("example.com", "80"), "example.com:80");
    // A host containing a colon gets brackets, without which the result could not be split again.
    EXPECT_EQ(joinHostPort("::1", "443"), "[::1]:443");
    EXPECT_EQ(joinHostPort("", "1"), ":1");
    // Splitting drops the brackets and joining restores them, so these addresses survive the round
    // trip unchanged.
    for (const std::string hp : {"example.com:80", "[::1]:443", "[fe80::1%en0]:1"}) {
        const auto r = splitHostPort(hp);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(joinHostPort(r->host, r->port), hp);
    }

    struct Case {
        std::string in;
        std::optional<std::uint16_t> port;
    };
    // Leading zeros are allowed, signs and spaces are not. 65536 is one more than 16 bits can hold
    // and would wrap to 0; 99999999999 does not even fit in 32 bits, so the range check must not
    // rely on a 32-bit sum.
    const Case cases[] = {
        {"0", 0},   {"80", 80}, {"00443", 443}, {"65535", 65535}, {"65536", {}},       {"", {}},
        {"+1", {}}, {"-1", {}}, {"8o", {}},     {" 80", {}},      {"99999999999", {}},
    };
    for (const auto& c : cases) {
        // No row expects 7, so a parser that reports success without storing the port is caught.
        std::uint16_t port = 7;
        EXPECT_EQ(parsePort(c.in, port), c.port.has_value()) << c.in;
        if (c.port) {
            EXPECT_EQ(port, *c.port) << c.in;
        }
    }
}

TEST(HostPort, SplitsAndParsesThePortOfADialAddress) {
    const auto ok = splitHostPortNumber("[::1]:0443");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->host, "::1");
    EXPECT_EQ(ok->port, 443);
    EXPECT_EQ(splitHostPortNumber("host").error(), AddressError::missingPort);
    // "http" is a valid port to `splitHostPort`; it fails only when the number is parsed, hence
    // `badPort` and not a splitting error.
    EXPECT_EQ(splitHostPortNumber("host:http").error(), AddressError::badPort);
    EXPECT_EQ(splitHostPortNumber("host:65536").error(), AddressError::badPort);
    EXPECT_EQ(make_error_code(AddressError::badPort).message(), "invalid port");
}

TEST(Space, TrimsAndSplitsOnASCIIWhiteSpace) {
    struct Case {
        std::string in;
        std::string trimmed;
        std::vector<std::string> words;
    };
    // The bytes c2 a0 are a no-break space in UTF-8, which stays part of the word. A run of
    // separators counts as one, so "a\r\n\r\nb " gives two words and no empty ones.
    const Case cases[] = {
        {"", "", {}},
        {" \t\r\n\v\f", "", {}},
        {"word", "word", {"word"}},
        {"  two\twords\n", "two\twords", {"two", "words"}},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", {"\xc2\xa0x\xc2\xa0"}},  // ASCII only
        {"a\r\n\r\nb ", "a\r\n\r\nb", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpace(c.in), c.trimmed) << testing::PrintToString(c.in);
        const auto words = fields(c.in);
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words)
            << testing::PrintToString(c.in);
    }
}

TEST(Query, EscapesAsAQueryComponentAndBack) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    // A space becomes '+', so a literal '+' has to become %2B or it would come back as a space.
    // Other bytes are escaped one at a time, zero included.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"a+b&c=d/e?", "a%2Bb%26c%3Dd%2Fe%3F"},
        {std::string("\xff\x00", 2), "%FF%00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryEscape(c.raw), c.escaped) << c.raw;
        EXPECT_EQ(queryUnescape(c.escaped), c.raw) << c.escaped;
    }
    // Escaping writes upper-case digits, but unescaping takes either case.
    EXPECT_EQ(queryUnescape("%2b%2B"), "++");
    // A percent sign needs two hex digits after it; these inputs end too early or have a wrong
    // second digit.
    for (const std::string bad : {"%", "%4", "%4g", "a%"}) {
        EXPECT_FALSE(queryUnescape(bad).has_value()) << bad;
    }
}

TEST(BigEndian, PacksMostSignificantByteFirst) {
    std::vector<std::uint8_t> b;
    appendBE16(b, 0x0102);
    appendBE32(b, 0x03040506);
    appendBE64(b, 0x0708090a0b0c0d0eULL);
    // Width 3 stores the low three bytes, 0xab, 0xcd and 0xef. The fields take 2 + 4 + 8 + 3 = 17
    // bytes, so they start at offsets 0, 2, 6 and 14, which the loads below use.
    appendBE(b, 0xabcdef, 3);
    const std::vector<std::uint8_t> want = {1,  2,  3,  4,  5,  6,    7,    8,   9,
                                            10, 11, 12, 13, 14, 0xab, 0xcd, 0xef};
    EXPECT_EQ(b, want);
    EXPECT_EQ(loadBE16(b.data()), 0x0102);
    EXPECT_EQ(loadBE32(b.data() + 2), 0x03040506u);
    EXPECT_EQ(loadBE64(b.data() + 6), 0x0708090a0b0c0d0eULL);
    EXPECT_EQ(loadBE(b.data() + 14, 3), 0xabcdefu);
    // A width of zero yields 0.
    EXPECT_EQ(loadBE(b.data(), 0), 0u);

    std::array<std::uint8_t, 8> out{};
    storeBE32(out.data(), 0xffffffffu);
    storeBE16(out.data() + 4, 0x8001);
    // The last two bytes stay zero, which shows that the stores write exactly four and two bytes.
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0xff, 0xff, 0xff, 0xff, 0x80, 0x01, 0, 0}));
    // Storing 1 must overwrite all eight bytes; any 0xff left from before would show in the value
    // loaded back.
    storeBE64(out.data(), 1);
    EXPECT_EQ(loadBE64(out.data()), 1u);
}

}  // namespace
}  // namespace vantu::textx
