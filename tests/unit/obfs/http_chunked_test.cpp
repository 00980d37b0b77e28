/*
 * Checks the text side of HttpChunked: the request heads it builds, the values it draws at random,
 * and the parsing of the peer's status line and headers. Heads are compared as whole strings, so
 * the order, case and spacing of every header line are part of what is tested. Random values can't
 * be compared that way, so they are drawn many times and checked for range and form. The parsing
 * tests feed bytes to an in-memory stream and read them through a BufferedReader.
 */
#include "obfs/http_chunked.hpp"

#include "asiox/errors.hpp"
#include "obfs/errors.hpp"
#include "support/run_coro.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace vantu::obfs {
namespace {

using test::str;
using testing::MemoryStream;

const std::string ua = "Agent/1.0";
const std::string lang = "ru-RU,ru;q=0.9,en;q=0.8";
const std::string cookie =
    "_ym_uid=1700000000123456789; _ym_d=1700000000; _ym_isad=2; _ym_visorc=w";
// Hex form of the sixteen bytes 0 to 15; the token test below derives the same text from such an
// id.
const std::string token = "000102030405060708090a0b0c0d0e0f";
const std::string query = "?_t=1700000000123";

// Passing the language and cookie in, and setting the user agent, leaves nothing to chance, so the
// heads can be compared byte for byte. Empty strings for both select the fallback language and
// drop the Cookie line.
HttpChunked fixed(bool gzip, std::string withLang = lang, std::string withCookie = cookie) {
    Config cfg;
    cfg.Host = "media.example";
    cfg.UA = ua;
    cfg.Gzip = gzip;
    return HttpChunked(cfg, std::move(withLang), std::move(withCookie));
}

TEST(HttpChunked, UploadRequestHead) {
    const std::string common =
        "POST /u/000102030405060708090a0b0c0d0e0f.gzip?_t=1700000000123 HTTP/1.1\r\n"
        "Host: media.example\r\n"
        "Connection: keep-alive\r\n"
        "User-Agent: Agent/1.0\r\n"
        "Accept: */*\r\n"
        "Origin: http://media.example\r\n"
        "Referer: http://media.example/\r\n"
        "Accept-Encoding: gzip, deflate\r\n";
    EXPECT_EQ(fixed(false).uploadRequest(token, query),
              common +
                  "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n"
                  "Cookie: " +
                  cookie +
                  "\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "Transfer-Encoding: chunked\r\n"
                  "\r\n");
    // Gzip adds a single Content-Encoding line, ahead of Transfer-Encoding. The path ends in .gzip
    // either way.
    EXPECT_EQ(fixed(true).uploadRequest(token, query),
              common +
                  "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n"
                  "Cookie: " +
                  cookie +
                  "\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "Content-Encoding: gzip\r\n"
                  "Transfer-Encoding: chunked\r\n"
                  "\r\n");
    // No profile language and no cookie: the fallback language and no Cookie line.
    EXPECT_EQ(fixed(false, "", "").uploadRequest(token, query),
              common +
                  "Accept-Language: en-US,en;q=0.9\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "Transfer-Encoding: chunked\r\n"
                  "\r\n");
}

TEST(HttpChunked, DownloadRequestHead) {
    const std::string expect =
        "GET /d/000102030405060708090a0b0c0d0e0f.gzip?_t=1700000000123&key=a%2Fb+c HTTP/1.1\r\n"
        "Host: media.example\r\n"
        "Connection: keep-alive\r\n"
        "User-Agent: Agent/1.0\r\n"
        "Accept: */*\r\n"
        "Referer: http://media.example/\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n"
        "Cookie: " +
        cookie +
        "\r\n"
        "\r\n";
    // The key is escaped as a query value, so "a/b c" becomes "a%2Fb+c". The result already starts
    // with '?', so it is appended to the path as it stands.
    const std::string q = cacheBuster(1700000000123, "a/b c");
    // Gzip changes nothing in the download request.
    EXPECT_EQ(fixed(false).downloadRequest(token, q), expect);
    EXPECT_EQ(fixed(true).downloadRequest(token, q), expect);
    EXPECT_EQ(fixed(false, "", "").downloadRequest(token, query),
              "GET /d/000102030405060708090a0b0c0d0e0f.gzip?_t=1700000000123 HTTP/1.1\r\n"
              "Host: media.example\r\n"
              "Connection: keep-alive\r\n"
              "User-Agent: Agent/1.0\r\n"
              "Accept: */*\r\n"
              "Referer: http://media.example/\r\n"
              "Accept-Encoding: gzip, deflate\r\n"
              "Accept-Language: en-US,en;q=0.9\r\n"
              "\r\n");
}

TEST(HttpChunked, QueryTokenAndEscaping) {
    EXPECT_EQ(cacheBuster(1700000000123, ""), "?_t=1700000000123");
    // Letters, digits and the signs - _ . ~ pass unchanged, a space becomes '+', and the rest turn
    // into '%' with upper-case hex. A real '+' must become %2B, or it would read back as a space.
    EXPECT_EQ(cacheBuster(5, "AZaz09-_.~ +&=%/"), "?_t=5&key=AZaz09-_.~+%2B%26%3D%25%2F");
    SessionID id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(sessionToken(id), token);
    // 0xAB gives "ab": token digits are lower case, unlike those of the query escaping.
    id.fill(0xAB);
    EXPECT_EQ(sessionToken(id), "abababababababababababababababab");
}

TEST(HttpChunked, CreationDrawsAProfileAndACookie) {
    std::set<std::string_view> seenUA;
    for (int i = 0; i < 200; ++i) {
        HttpChunked w(Config{});
        EXPECT_EQ(w.config().Host, "localhost");
        bool known = false;
        for (const auto& p : profiles) {
            if (p.UA == w.config().UA) {
                known = true;
                // The set holds views, so it must take the profile table's string and not the one
                // in w, which is destroyed at the end of each round.
                seenUA.insert(p.UA);
                EXPECT_EQ(w.lang(), p.Lang);
            }
        }
        EXPECT_TRUE(known) << w.config().UA;
        EXPECT_FALSE(w.cookie().empty());
    }
    // Holds when every profile was drawn at least once in the 200 rounds and no two share a user
    // agent.
    EXPECT_EQ(seenUA.size(), profiles.size());

    // A given user agent keeps it and leaves the language to the fallback.
    Config cfg;
    cfg.UA = "Custom/2";
    HttpChunked custom(cfg);
    EXPECT_EQ(custom.config().UA, "Custom/2");
    EXPECT_EQ(custom.acceptLang(), "en-US,en;q=0.9");
}

TEST(HttpChunked, CookieValuesStayInRange) {
    const std::int64_t now = 1700000000;
    std::set<char> isad;
    for (int i = 0; i < 300; ++i) {
        const std::string c = metricaCookie(now);
        // _ym_uid=<t><9 digits>; _ym_d=<t>; _ym_isad=<1|2>; _ym_visorc=w
        const auto d = c.find("; _ym_d=");
        const auto isadAt = c.find("; _ym_isad=");
        ASSERT_EQ(c.rfind("_ym_uid=", 0), 0u) << c;
        ASSERT_NE(d, std::string::npos) << c;
        ASSERT_NE(isadAt, std::string::npos) << c;
        // 8 is the length of "; _ym_d=", and the 8 below that of "_ym_uid=". With the fixed now, t
        // has 10 digits, so the uid has 19.
        const std::string t = c.substr(d + 8, isadAt - d - 8);
        const std::string uid = c.substr(8, d - 8);
        EXPECT_EQ(uid.size(), t.size() + 9) << c;
        EXPECT_EQ(uid.substr(0, t.size()), t) << c;
        const std::int64_t tv = std::stoll(t);
        EXPECT_LE(tv, now);
        // 2592000 seconds are 30 days. The bound is strict, so the oldest time allowed is
        // 1697408001.
        EXPECT_GT(tv, now - 2592000);
        // Exactly one character may stand between "; _ym_isad=", 11 characters long, and the
        // closing visorc part, and nothing may follow that.
        EXPECT_EQ(c.substr(isadAt + 11), std::string(1, c[isadAt + 11]) + "; _ym_visorc=w");
        isad.insert(c[isadAt + 11]);
    }
    EXPECT_EQ(isad, (std::set<char>{'1', '2'}));
}

// code and text are compared only when parsing fails, so the successful cases leave them empty.
// The stream is declared before the reader and thus outlives it.
asio::awaitable<void> statusLine(std::string input, bool ok, error_code code, std::string text) {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream s(ex);
    s.feed(input);
    s.feedEOF();
    asiox::BufferedReader r(s);
    auto st = co_await readStatusLine(r);
    EXPECT_EQ(st.has_value(), ok) << input;
    if (!st) {
        EXPECT_EQ(st.error().code, code) << input;
        EXPECT_EQ(st.error().text, text) << input;
    }
}

TEST(HttpChunked, StatusLineNeedsTwoHundredBetweenSpaces) {
    struct Case {
        std::string input;
        bool ok;
        error_code code;
        std::string text;
    };
    // Taken from the error code itself, because the wording of the message differs between
    // platforms.
    const std::string eofText = error_code(asio::error::eof).message();
    // 200 must have a space on both sides, so a line that ends right after it is refused. A bare
    // line feed ends a line too, but a line cut off by the end of the stream gives eof even if it
    // says 200. In the error text the line is trimmed and quoted, with quotes, backslashes, tabs
    // and unprintable bytes escaped.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, {}, ""},
        {"HTTP/1.0 200 Connection established\n", true, {}, ""},
        {"HTTP/1.1 200\r\n", false, Error::ErrUnexpectedResponse,
         "obfs: unexpected response \"HTTP/1.1 200\""},
        {"HTTP/1.1 404 Not Found\r\n", false, Error::ErrUnexpectedResponse,
         "obfs: unexpected response \"HTTP/1.1 404 Not Found\""},
        {"  HTTP/1.1 502 \"Bad\"\tGateway\\ \x01\xff\r\n", false, Error::ErrUnexpectedResponse,
         "obfs: unexpected response \"HTTP/1.1 502 \\\"Bad\\\"\\tGateway\\\\ \\x01\\xff\""},
        {"HTTP/1.1 200 OK", false, asio::error::eof, eofText},
        {"", false, asio::error::eof, eofText},
        {std::string(5000, 'x') + "\n", false, Error::errLineTooLong, "obfs: header line too long"},
    };
    for (const auto& c : cases) {
        testing::runCoro([&c] { return statusLine(c.input, c.ok, c.code, c.text); });
    }
}

asio::awaitable<void> hostHeader() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream s(ex);
    // The header name matches in any case, the value loses the spaces around it, and a line of
    // nothing but spaces ends the head as an empty one does. No end of stream is fed, so the head
    // has to be recognised from these bytes alone.
    s.feed("Server: x\r\nHOST:  a.example \r\nX: y\r\n  \r\nbody");
    asiox::BufferedReader r(s);
    auto host = co_await readHostHeader(r);
    EXPECT_TRUE(host.has_value());
    EXPECT_EQ(host.has_value() ? *host : std::string(), "a.example");
    // The bytes after the head stay buffered for the body.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.buffered().data()), r.buffered().size()),
              "body");
}

TEST(HttpChunked, HeadersAreReadUpToTheEmptyLine) {
    testing::runCoro(hostHeader);
}

}  // namespace
}  // namespace vantu::obfs
