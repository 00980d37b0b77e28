/*
 * Pins the wire form, the text form and the name handling of an address. On the wire it is a type
 * byte (01, 03 or 04), then four or sixteen IP bytes or a length byte and a name, then the port
 * with its high byte first. AppendSYN writes that form and ParseAddr reads it and hands back what
 * follows; both lower-case a name and drop one trailing dot, as NormalizeHost does. Hand-written
 * bytes are compared besides round trips, so a mistake shared by writer and reader still shows.
 */
#include "proto/addr.hpp"

#include "unit/proto/bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::proto {
namespace {

using test::Bytes;
using test::Hex;

// The length of ip is not compared with the type, so the tables below can build mismatched
// addresses on purpose.
Addr ipAddr(AddrType type, const std::vector<std::uint8_t>& ip, std::uint16_t port) {
    Addr a;
    a.Type = type;
    a.IP = ip;
    a.Port = port;
    return a;
}

// Stores the host exactly as given; any lower-casing or dot removal seen in a result was done by
// the code under test.
Addr domainAddr(std::string host, std::uint16_t port) {
    Addr a;
    a.Type = AddrDomain;
    a.Host = std::move(host);
    a.Port = port;
    return a;
}

const std::vector<std::uint8_t> v4 = Hex("C0 00 02 01");  // 192.0.2.1
// The same IPv4 address in its sixteen-byte mapped form: ten zero bytes, FF FF, then the four
// address bytes.
const std::vector<std::uint8_t> v4Mapped = Hex("00000000 00000000 0000FFFF C0000201");
const std::vector<std::uint8_t> v6 = Hex("20010DB8 00000000 00000000 00000001");  // 2001:db8::1

TEST(AppendSYN, DomainIsNormalisedBeforeEncoding) {
    std::vector<std::uint8_t> b;
    ASSERT_FALSE(domainAddr("Example.COM.", 443).AppendSYN(b));
    // The length byte counts the normalised name: "Example.COM." has 12 bytes, but 11 (0x0B) are
    // left once the dot is gone.
    auto want = Hex("03 0B");
    const auto name = Bytes("example.com");
    want.insert(want.end(), name.begin(), name.end());
    // Port 443 is 0x01BB, high byte first.
    want.push_back(0x01);
    want.push_back(0xBB);
    EXPECT_EQ(b, want);
}

TEST(AppendSYN, EncodesValidAddresses) {
    struct Case {
        const char* name;
        Addr addr;
        const char* hex;
    };
    // The type decides the width written, not the number of bytes supplied: a mapped address under
    // type 01 shrinks to four bytes, and four bytes under type 04 gain the mapped prefix.
    const Case cases[] = {
        {"ipv4", ipAddr(AddrIPv4, v4, 80), "01 C0000201 0050"},
        {"ipv4 given mapped", ipAddr(AddrIPv4, v4Mapped, 80), "01 C0000201 0050"},
        {"ipv6", ipAddr(AddrIPv6, v6, 443), "04 20010DB8000000000000000000000001 01BB"},
        {"ipv6 given ipv4 is widened", ipAddr(AddrIPv6, v4, 443),
         "04 00000000000000000000FFFF C0000201 01BB"},
        {"port 0 is written", ipAddr(AddrIPv4, v4, 0), "01 C0000201 0000"},
        {"one-byte host", domainAddr("A", 65535), "03 01 61 FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> b;
        ASSERT_FALSE(c.addr.AppendSYN(b));
        EXPECT_EQ(b, Hex(c.hex));
    }
}

TEST(AppendSYN, RefusesBadAddressesWithoutAppending) {
    struct Case {
        const char* name;
        Addr addr;
    };
    // IP cases fail because the bytes have no form of the width the type needs; v6 has sixteen
    // bytes but lacks the mapped prefix, so it cannot become an IPv4 address. A lone dot counts as
    // an empty host, and 256 bytes do not fit the single length byte.
    const Case cases[] = {
        {"ipv4 with non-mapped 16 bytes", ipAddr(AddrIPv4, v6, 80)},
        {"ipv4 without ip", ipAddr(AddrIPv4, {}, 80)},
        {"ipv4 with 5 bytes", ipAddr(AddrIPv4, Hex("0102030405"), 80)},
        {"ipv6 without ip", ipAddr(AddrIPv6, {}, 80)},
        {"ipv6 with 15 bytes", ipAddr(AddrIPv6, std::vector<std::uint8_t>(15, 1), 80)},
        {"empty host", domainAddr("", 80)},
        {"host that is only a dot", domainAddr(".", 80)},
        {"host of 256 bytes", domainAddr(std::string(256, 'a'), 80)},
        // 128 two-byte characters whose lower case takes three bytes each.
        {"host longer than 255 once lower-cased", domainAddr(
                                                      [] {
                                                          std::string s;
                                                          for (int i = 0; i < 128; ++i) {
                                                              s += "\u0130";
                                                          }
                                                          return s;
                                                      }(),
                                                      80)},
        {"type 0", ipAddr(AddrType{0}, v4, 80)},
        {"type 2", ipAddr(AddrType{2}, v4, 80)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer starts with one marker byte, so a type byte or a partial address written
        // before the refusal would show up in the last comparison.
        std::vector<std::uint8_t> b{0xEE};
        const auto ec = c.addr.AppendSYN(b);
        EXPECT_EQ(ec, Error::ErrAddr);
        EXPECT_EQ(ec.message(), "proto: bad address");
        EXPECT_EQ(b, std::vector<std::uint8_t>{0xEE});
    }
}

TEST(AppendSYN, HostOf255BytesFitsEvenWithTrailingDot) {
    // The second host has 256 bytes as given and 255 once its dot is removed, so the limit has to
    // be applied after normalising.
    for (const std::string& host : {std::string(255, 'a'), std::string(255, 'a') + "."}) {
        std::vector<std::uint8_t> b;
        ASSERT_FALSE(domainAddr(host, 1).AppendSYN(b));
        // Four bytes surround the name: type, length and two for the port.
        EXPECT_EQ(b.size(), 4u + 255u);
        EXPECT_EQ(b[1], 255);
    }
}

TEST(ParseAddr, RefusesMalformedInput) {
    struct Case {
        const char* hex;
        Error want;
    };
    // An unknown type is judged before the length, so a lone 05 gives ErrAddr while a lone 03
    // gives ErrShortBuffer. A zero-length name is a bad address even when its port is present.
    // Cases ending in a single 00 or 01 lack the second port byte.
    const Case cases[] = {
        {"", Error::ErrShortBuffer},
        {"03 00 00 50", Error::ErrAddr},
        {"01 7F 00 00 01 00", Error::ErrShortBuffer},
        {"04 20010DB8000000000000000000000001 01", Error::ErrShortBuffer},
        {"03", Error::ErrShortBuffer},
        {"03 03 61 62 63 00", Error::ErrShortBuffer},
        {"00 7F 00 00 01 00 50", Error::ErrAddr},
        {"02 7F 00 00 01 00 50", Error::ErrAddr},
        {"05", Error::ErrAddr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto b = Hex(c.hex);
        auto r = ParseAddr(b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
    }
}

// Every address that parses can be written again: a name that normalising empties or grows
// past 255 bytes is refused at parsing, not when it is sent on.
TEST(ParseAddr, RefusesNamesTheEncoderCouldNotWrite) {
    // Builds a type 03 address around the raw host bytes, with port 80. The length is cast to one
    // byte, so a host must not exceed 255 bytes here.
    auto domain = [](const std::string& host) {
        std::vector<std::uint8_t> b{AddrDomain, static_cast<std::uint8_t>(host.size())};
        b.insert(b.end(), host.begin(), host.end());
        b.insert(b.end(), {0x00, 0x50});
        return b;
    };
    struct Case {
        const char* name;
        // A string with its own length, not a C string, because one of the names contains a NUL
        // byte.
        std::string host;
        bool parses;
    };
    // One dot is removed, and a name that still ends in a dot is refused: "a.." would become "a.",
    // which would lose its second dot on writing and come back as another name. Each invalid byte
    // turns into a three-byte replacement character, so 85 of them give 255 bytes and fit, while
    // 86 give 258. The split literal keeps the letter after \xFF out of the hex escape.
    const Case cases[] = {
        {"one dot", ".", false},
        {"two dots", "..", false},
        {"three dots", "...", false},
        {"name and a dot", "a.", true},
        {"name and two dots", "a..", false},
        {"name with control bytes and dots", std::string("lo\x14\0002....", 9), false},
        {"invalid byte and dots",
         "LoAc\xFF"
         "a....",
         false},
        {"85 invalid bytes grow to 255", std::string(85, '\xFF'), true},
        {"86 invalid bytes grow to 258", std::string(86, '\xFF'), false},
        {"86 invalid bytes and a dot", std::string(85, '\xFF') + "\xFF.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = domain(c.host);
        auto r = ParseAddr(b);
        ASSERT_EQ(r.has_value(), c.parses);
        if (!r) {
            EXPECT_EQ(r.error(), Error::ErrAddr);
            continue;
        }
        // Written again as the same name: the same bytes, less the one trailing dot.
        std::vector<std::uint8_t> again;
        ASSERT_FALSE(r->addr.AppendSYN(again));
        auto back = ParseAddr(again);
        ASSERT_TRUE(back.has_value());
        // Parsing must leave a host that normalising no longer changes: "a." is read as "a",
        // written as "a" and read as "a" again.
        EXPECT_EQ(back->addr, r->addr);
    }
}

TEST(ParseAddr, ReadsEachTypeAndReturnsTheRest) {
    struct Case {
        const char* hex;
        Addr want;
    };
    // AABB stands for data after the address and must come back untouched. The domain case carries
    // the 12 bytes of "Example.COM.", so the expected host shows that parsing normalises too.
    const Case cases[] = {
        {"01 C0000201 0050 AABB", ipAddr(AddrIPv4, v4, 80)},
        {"04 20010DB8000000000000000000000001 01BB AABB", ipAddr(AddrIPv6, v6, 443)},
        {"03 0C 4578616D706C652E434F4D2E 01BB AABB", domainAddr("example.com", 443)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto b = Hex(c.hex);
        auto r = ParseAddr(b);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->addr, c.want);
        EXPECT_EQ(std::vector<std::uint8_t>(r->rest.begin(), r->rest.end()), Hex("AABB"));
    }
}

TEST(ParseAddr, HostCharactersAreNotValidated) {
    // The three name bytes are NUL, colon and slash.
    const auto b = Hex("03 03 00 3A 2F 0001");
    auto r = ParseAddr(b);
    ASSERT_TRUE(r.has_value());
    // The explicit length is needed because the literal would otherwise end at its leading NUL.
    EXPECT_EQ(r->addr.Host, std::string("\0:/", 3));
}

TEST(ParseAddr, ReadsWhatAppendSYNWrote) {
    // Each IP already has the width its type is written with and the name is already normal, so
    // the parsed address can be compared with the original directly. A four-byte IP under type 04
    // would come back widened.
    for (const Addr& a : {ipAddr(AddrIPv4, v4, 1), ipAddr(AddrIPv6, v6, 2),
                          ipAddr(AddrIPv6, v4Mapped, 3), domainAddr("a.example", 4)}) {
        SCOPED_TRACE(a.String());
        std::vector<std::uint8_t> b;
        ASSERT_FALSE(a.AppendSYN(b));
        auto r = ParseAddr(b);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->addr, a);
        EXPECT_TRUE(r->rest.empty());
    }
}

TEST(AddrString, FormatsHostAndPort) {
    struct Case {
        Addr addr;
        const char* want;
    };
    // Mapped addresses print in dotted form under either type. Brackets go round a host that
    // contains a colon, even a name, so that the port stays separable. An IP of unusable length
    // prints as a question mark and its hex digits.
    const Case cases[] = {
        {ipAddr(AddrIPv6, v6, 443), "[2001:db8::1]:443"},
        {domainAddr("example.com", 80), "example.com:80"},
        {ipAddr(AddrIPv4, v4, 8080), "192.0.2.1:8080"},
        {ipAddr(AddrIPv6, v4Mapped, 443), "192.0.2.1:443"},
        {ipAddr(AddrIPv4, v4Mapped, 443), "192.0.2.1:443"},
        {ipAddr(AddrIPv6, std::vector<std::uint8_t>(16, 0), 0), "[::]:0"},
        {ipAddr(AddrIPv6, Hex("00000000000000000000000000000001"), 53), "[::1]:53"},
        {ipAddr(AddrIPv6, Hex("FE800000000000000000000000000000"), 1), "[fe80::]:1"},
        // One zero group alone is not compressed.
        {ipAddr(AddrIPv6, Hex("20010DB8000000010001000100010001"), 1), "[2001:db8:0:1:1:1:1:1]:1"},
        // The longest run is compressed, the first one on a tie; leading zeros are dropped.
        {ipAddr(AddrIPv6, Hex("20010000000000010000000000000001"), 1), "[2001:0:0:1::1]:1"},
        {ipAddr(AddrIPv6, Hex("20010DB8000000000001000000000ABC"), 1), "[2001:db8::1:0:0:abc]:1"},
        {domainAddr("odd:name", 1), "[odd:name]:1"},
        {ipAddr(AddrIPv4, Hex("0102"), 9), "?0102:9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.addr.String(), c.want);
    }
}

TEST(NormalizeHost, RemovesOneTrailingDotAndLowerCases) {
    struct Case {
        const char* in;
        const char* want;
    };
    // A second trailing dot stays, so normalising twice can change such a name further.
    // Lower-casing may also change the byte length: the Kelvin sign takes three bytes and its
    // letter k one.
    const Case cases[] = {
        {"Example.COM.", "example.com"},
        {"example.com..", "example.com."},
        {"", ""},
        {".", ""},
        {"ÄÖ.Example.", "äö.example"},
        {"MIXED-Ä.Com", "mixed-ä.com"},
        {"ПРИМЕР.РФ", "пример.рф"},
        // Full mapping: capital I with dot above becomes i and a combining dot, where the
        // simple mapping would give a bare i.
        {"\u0130stanbul", "i\u0307stanbul"},
        // Kelvin sign becomes the ASCII letter.
        {"\u212A.example", "k.example"},
        {"already.lower", "already.lower"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(NormalizeHost(c.in), c.want);
    }
}

TEST(NormalizeHost, InvalidUTF8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Each byte that cannot be decoded gets its own replacement character, so the overlong pair
    // gives two and the surrogate three. Decoding resumes right after a bad byte: the A behind a
    // stray \xC3 is kept and lower-cased.
    const Case cases[] = {
        {"\xFF", "\uFFFD"},
        {"A\xC3", "a\uFFFD"},  // truncated sequence at the end
        {"\xC3"
         "A.",
         "\uFFFDa"},                             // a lead byte without its trail byte
        {"\xC0\x80", "\uFFFD\uFFFD"},            // overlong NUL
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xC3\x84\xFF", "\u00E4\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string got = NormalizeHost(c.in);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(NormalizeHost(got), got);  // already normal: stable under a second pass
    }
}

TEST(NormalizeHost, KeepsEmbeddedNulBytes) {
    EXPECT_EQ(NormalizeHost(std::string("A\0B", 3)), std::string("a\0b", 3));
    // C3 84 is a capital A with diaeresis and C3 A4 its lower case, so bytes after a NUL are still
    // decoded as UTF-8.
    EXPECT_EQ(NormalizeHost(std::string("\0\xC3\x84", 3)), std::string("\0\xC3\xA4", 3));
}

}  // namespace
}  // namespace vantu::proto
