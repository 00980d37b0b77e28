/*
 * Checks the SOCKS5 message parsers and the helpers around them without any network: replies,
 * credential comparison, host and port splitting, and base64. The parsers get raw byte arrays and
 * return a status, the number of bytes used and a value, so the tests cover incomplete, complete
 * and refused input separately. The last two tests are tables whose rows pair an input with its
 * expected result or error.
 */
#include "socks/socks5_parse.hpp"

#include "socks/errors.hpp"
#include "socks/socks.hpp"
#include "textx/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::socks {
namespace {

// Takes ints so that character literals and values such as 0xFF can be mixed without narrowing
// errors.
std::vector<std::uint8_t> v(std::initializer_list<int> b) {
    std::vector<std::uint8_t> out;
    for (int x : b) {
        out.push_back(static_cast<std::uint8_t>(x));
    }
    return out;
}

// Every strict prefix of a complete message asks for more; the whole message parses and
// uses exactly its own bytes, leaving what follows.
TEST(SOCKS5Parse, EveryPrefixNeedsMoreAndTheMessageUsesOnlyItsBytes) {
    const auto greeting = v({5, 2, 0, 2});
    const auto userPass = v({1, 2, 'u', 'v', 3, 'p', 'q', 'r'});
    // The last two bytes are the port, high byte first: 1 * 256 + 187 = 443.
    const auto request4 = v({5, 1, 0, 1, 10, 0, 0, 1, 1, 187});
    const auto request3 = v({5, 1, 0, 3, 3, 'a', '.', 'B', 0, 80});
    const auto request6 = v({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22});
    // Starts at zero, so empty input must also ask for more rather than be refused.
    for (std::size_t n = 0; n < greeting.size(); ++n) {
        EXPECT_EQ(parseGreeting({greeting.data(), n}).status, Parse::needMore) << n;
    }
    for (std::size_t n = 0; n < userPass.size(); ++n) {
        EXPECT_EQ(parseUserPass({userPass.data(), n}).status, Parse::needMore) << n;
    }
    for (const auto* r : {&request4, &request3, &request6}) {
        for (std::size_t n = 0; n < r->size(); ++n) {
            EXPECT_EQ(parseRequest({r->data(), n}).status, Parse::needMore) << n;
        }
        auto more = *r;
        // The extra byte stands for data sent right behind the request; `used` must stay at 10 for
        // the 11 bytes given here in the IPv4 case.
        more.push_back(0xAA);
        const auto step = parseRequest(more);
        EXPECT_EQ(step.status, Parse::ok);
        EXPECT_EQ(step.used, r->size());
    }

    auto g = greeting;
    // 0x77 comes after the two methods announced by the count, so it must be neither consumed nor
    // reported as offered.
    g.push_back(0x77);
    const auto gs = parseGreeting(g);
    ASSERT_EQ(gs.status, Parse::ok);
    EXPECT_EQ(gs.used, 4U);
    EXPECT_TRUE(gs.value.offers(0));
    EXPECT_TRUE(gs.value.offers(2));
    EXPECT_FALSE(gs.value.offers(0x77));

    const auto us = parseUserPass(userPass);
    ASSERT_EQ(us.status, Parse::ok);
    EXPECT_EQ(us.value.user, "uv");
    EXPECT_EQ(us.value.password, "pqr");
}

TEST(SOCKS5Parse, DestinationsOfEachAddressType) {
    const auto r4 = parseRequest(v({5, 1, 0, 1, 10, 0, 0, 1, 1, 187}));
    ASSERT_EQ(r4.status, Parse::ok);
    EXPECT_EQ(r4.value.cmd, 1);
    EXPECT_EQ(r4.value.addr.Type, proto::AddrIPv4);
    EXPECT_EQ(r4.value.addr.IP, proto::IPBytes({10, 0, 0, 1}));
    EXPECT_EQ(r4.value.addr.Port, 443);

    // The parser hands on command 3, a nonzero reserved byte and port 0 instead of refusing them,
    // leaving those decisions to its caller. The name is lower-cased: "a.B" becomes "a.b".
    const auto r3 = parseRequest(v({5, 3, 1, 3, 3, 'a', '.', 'B', 0, 0}));
    ASSERT_EQ(r3.status, Parse::ok);
    EXPECT_EQ(r3.value.cmd, 3);
    EXPECT_EQ(r3.value.rsv, 1);
    EXPECT_EQ(r3.value.addr.Type, proto::AddrDomain);
    EXPECT_EQ(r3.value.addr.Host, "a.b");
    EXPECT_EQ(r3.value.addr.Port, 0);

    const auto r6 = parseRequest(
        v({5, 1, 0, 4, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF}));
    ASSERT_EQ(r6.status, Parse::ok);
    EXPECT_EQ(r6.value.addr.Type, proto::AddrIPv6);
    EXPECT_EQ(r6.value.addr.IP.size(), 16U);
    EXPECT_EQ(r6.value.addr.Port, 65535);
}

TEST(SOCKS5Parse, BadVersionsAndAddressTypesAreRefusedAtOnce) {
    // A single wrong version byte is enough for a refusal. Answering `needMore` here would keep a
    // client waiting that can't become valid.
    EXPECT_EQ(parseGreeting(v({4})).status, Parse::bad);
    EXPECT_EQ(parseUserPass(v({5})).status, Parse::bad);
    EXPECT_EQ(parseRequest(v({4, 1, 0, 1})).status, Parse::bad);
    // These values surround the valid types 1, 3 and 4. The error code is checked as well, since
    // it tells an unsupported type apart from other failures.
    for (int atyp : {0, 2, 5, 0xFF}) {
        const auto r = parseRequest(v({5, 1, 0, atyp, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(r.status, Parse::bad) << atyp;
        EXPECT_EQ(r.ec, Error::errUnsupported);
    }
    EXPECT_EQ(make_error_code(Error::errUnsupported).message(), "socks: unsupported request");
}

TEST(SOCKS5Parse, RepliesNameNoBoundAddress) {
    const auto r = socksReply(repCommandNotSupported);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), v({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(Frontend, CheckUserPassWantsBothExactly) {
    Frontend f;
    EXPECT_FALSE(f.authRequired());
    // A user name alone already turns authentication on, before a password is set.
    f.Username = "user";
    EXPECT_TRUE(f.authRequired());
    f.Password = "pw";
    EXPECT_TRUE(f.checkUserPass("user", "pw"));
    // The near misses cover a change of case, a trailing space, a shortened name and empty
    // credentials; none may pass.
    EXPECT_FALSE(f.checkUserPass("user", "pW"));
    EXPECT_FALSE(f.checkUserPass("user", "pw "));
    EXPECT_FALSE(f.checkUserPass("use", "pw"));
    EXPECT_FALSE(f.checkUserPass("", ""));
}

// A set `ec` means the input must be refused, and the remaining fields are then left at their
// defaults and not compared.
struct HostPortCase {
    const char* in;
    error_code ec;
    proto::AddrType type = proto::AddrType{};
    std::string host{};
    std::vector<std::uint8_t> ip{};
    std::uint16_t port = 0;
};

TEST(HostPortToAddr, Table) {
    const std::vector<std::uint8_t> v6loop = v({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const HostPortCase cases[] = {
        {"example.com:443", {}, proto::AddrDomain, "example.com", {}, 443},
        {"ExAmple.COM.:80", {}, proto::AddrDomain, "example.com", {}, 80},
        {"127.0.0.1:8080", {}, proto::AddrIPv4, "", v({127, 0, 0, 1}), 8080},
        {"[::1]:443", {}, proto::AddrIPv6, "", v6loop, 443},
        {"[::ffff:10.1.2.3]:443", {}, proto::AddrIPv4, "", v({10, 1, 2, 3}), 443},
        {"[fe80::1%eth0]:443", {}, proto::AddrDomain, "fe80::1%eth0", {}, 443},
        {"01.2.3.4:80", {}, proto::AddrDomain, "01.2.3.4", {}, 80},
        {"example.com:0443", {}, proto::AddrDomain, "example.com", {}, 443},
        {"example.com", textx::AddressError::missingPort},
        {"[::1]", textx::AddressError::missingPort},
        {"::1:443", textx::AddressError::tooManyColons},
        {"[::1]x:443", textx::AddressError::missingPort},
        {"a]:443", textx::AddressError::unexpectedCloseBracket},
        {"example.com:", textx::AddressError::badPort},
        {"example.com:65536", textx::AddressError::badPort},
        {"example.com:-1", textx::AddressError::badPort},
        {"example.com:0", Error::errProxyTarget},
        {":443", Error::errProxyTarget},
        {"[]:443", Error::errProxyTarget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto r = hostPortToAddr(c.in);
        if (c.ec) {
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error(), c.ec);
            }
            continue;
        }
        // Has to be ASSERT, because the lines below dereference `r`, which holds no address after
        // a failure.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Type, c.type);
        EXPECT_EQ(r->Host, c.host);
        EXPECT_EQ(r->IP, proto::IPBytes(c.ip));
        EXPECT_EQ(r->Port, c.port);
    }
    EXPECT_EQ(make_error_code(Error::errProxyTarget).message(),
              "proxy target requires a hostname and nonzero port");
}

TEST(DecodeBase64, StandardAlphabetWithFill) {
    // Seven bytes are two groups of three plus one, hence two fill characters; eight need one and
    // nine none. Line breaks inside the text are skipped, and empty input gives an empty string,
    // not a failure. Refused are missing or short fill, fill in the middle, data after the fill,
    // the URL-safe '-' and '_', and a lone symbol, whose six bits can't make a byte.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"dXNlcjpwdw==", "user:pw"},
        {"dXNlcjpwdzE=", "user:pw1"},
        {"dXNlcjpwdzEy", "user:pw12"},
        {"dXNl\r\ncjpwdw==", "user:pw"},
        {"", ""},
        {"dXNlcjpwdw", std::nullopt},
        {"dXNlcjpwdw=", std::nullopt},
        {"dXNl=jpwdw==", std::nullopt},
        {"dXNlcjpwdw==dXNl", std::nullopt},
        {"dXNlcj-wdw==", std::nullopt},
        {"dXNlcj_wdw==", std::nullopt},
        {"d===", std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(decodeBase64(in), want) << in;
    }
}

}  // namespace
}  // namespace vantu::socks
