#include "asiox/sleep.hpp"
#include "origin_server.hpp"
#include "proxy_harness.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/resource.h>

namespace vantu::socks::testing {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

const std::string r407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"vantu\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
const std::string r400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string r502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string goodAuth = "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret

// One request that the proxy answers with a fixed response (or none) and then closes. The
// dialer refuses every Open, so a request that gets that far is answered 502.
struct Exchange {
    const char* name;
    bool credentials;
    std::string send;
    std::string reply;
    bool halfClose = false;
    std::string asked{};  // "type host port" of the one Open, if any
};

std::string describe(const proto::Addr& a) {
    return std::to_string(a.Type) + " " + a.String();
}

const std::string bigHeader = "X-Big: " + std::string(70 * 1024, 'b') + "\r\n";

const Exchange exchanges[] = {
    {"no credentials", true, "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", r407},
    {"lower-case basic", true,
     "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: basic dXNlcjpzZWNyZXQ=\r\n\r\n",
     r407},
    {"no colon after decoding", true,
     "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic dXNlcnNlY3JldA==\r\n\r\n",
     r407},
    {"wrong password", true,
     "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXU=\r\n\r\n",
     r407},
    {"not base64", true,
     "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic !!!!\r\n\r\n", r407},
    {"good credentials reach Open", true,
     "CONNECT example.com:443 HTTP/1.1\r\n" + goodAuth + "\r\n", r502, false, "3 example.com:443"},
    {"CONNECT without port", false, "CONNECT example.com HTTP/1.1\r\n\r\n", r400},
    {"CONNECT to port 0", false, "CONNECT example.com:0 HTTP/1.1\r\n\r\n", r400},
    {"CONNECT IPv6 literal", false, "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", r502, false,
     "4 [::1]:443"},
    {"CONNECT IPv4-mapped literal", false, "CONNECT [::ffff:10.0.0.1]:443 HTTP/1.1\r\n\r\n", r502,
     false, "1 10.0.0.1:443"},
    {"origin-form GET", false, "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", r400},
    {"absolute URI, name upper-cased", false, "GET http://ExAmple.COM/ HTTP/1.1\r\n\r\n", r502,
     false, "3 example.com:80"},
    {"https URI without port goes to 80", false, "GET https://example.com/x HTTP/1.1\r\n\r\n", r502,
     false, "3 example.com:80"},
    {"absolute URI with IPv6 host and port", false, "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", r502,
     false, "4 [::1]:8080"},
    {"absolute URI with port 0", false, "GET http://example.com:0/ HTTP/1.1\r\n\r\n", r400},
    {"garbage", false, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n", ""},
    {"oversized header", false, "GET http://example.com/ HTTP/1.1\r\n" + bigHeader + "\r\n", ""},
    {"truncated header", false, "GET http://example.com/ HTTP/1.1\r\nHost: exa", "", true},
    {"bad content length", false,
     "POST http://example.com/ HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", ""},
};

asio::awaitable<void> exchange(const Exchange& e) {
    auto ex = co_await asio::this_coro::executor;
    LoopbackDialer dialer;
    Frontend f;
    f.Dialer = &dialer;
    if (e.credentials) {
        f.Username = "user";
        f.Password = "secret";
    }
    Served served(ex, f, Served::httpProxy);
    auto client = co_await connectTo(served.endpoint());
    co_await writeString(client, e.send);
    if (e.halfClose) {
        client.shutdown(tcp::socket::shutdown_send);
    }
    const std::string got = co_await readToEnd(client);
    EXPECT_EQ(got, e.reply);
    if (e.asked.empty()) {
        EXPECT_TRUE(dialer.asked.empty());
    } else {
        EXPECT_EQ(dialer.asked.size(), 1U);
        if (!dialer.asked.empty()) {
            EXPECT_EQ(describe(dialer.asked[0]), e.asked);
        }
    }
    co_await served.stop();
}

TEST(HTTPProxy, FixedResponsesAndSilentCloses) {
    for (const auto& e : exchanges) {
        SCOPED_TRACE(e.name);
        vantu::testing::runCoro([&e] { return exchange(e); });
    }
}

// CONNECT: 200, then the bytes sent with the request and everything after flow both ways.
asio::awaitable<void> connectTunnels() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    LoopbackDialer dialer;
    dialer.target = target.local_endpoint();
    Frontend f;
    f.Dialer = &dialer;
    f.Username = "user";
    f.Password = "secret";
    Served served(ex, f, Served::httpProxy);
    auto client = co_await connectTo(served.endpoint());
    const std::string request =
        "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n" + goodAuth + "\r\nearly";
    co_await writeString(client, request);
    auto [aec, remote] = co_await target.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    {
        const auto got = co_await readN(remote, 5);
        EXPECT_EQ(got, "early");
    }
    {
        const auto got = co_await readN(client, 39);
        EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\n\r\n");
    }
    const std::string reply = "reply";
    co_await writeString(remote, reply);
    {
        const auto got = co_await readN(client, 5);
        EXPECT_EQ(got, "reply");
    }
    remote.close();
    {
        const auto got = co_await readToEnd(client);
        EXPECT_EQ(got, "");
    }
    EXPECT_EQ(dialer.asked.size(), 1U);
    co_await served.stop();
}

TEST(HTTPProxy, ConnectAnswers200AndTunnelsBufferedBytesFirst) {
    vantu::testing::runCoro(connectTunnels);
}

struct Response {
    unsigned status = 0;
    std::string header;
    std::string body;
    bool keepAlive = false;
    error_code ec;
};

asio::awaitable<Response> readResponse(tcp::socket& s, boost::beast::flat_buffer& buf,
                                       bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    auto [ec, n] = co_await http::async_read(s, buf, p, asiox::use_nothrow);
    Response r;
    r.ec = ec;
    if (!ec) {
        r.status = p.get().result_int();
        std::ostringstream h;
        h << p.get().base();
        r.header = h.str();
        r.body = p.get().body();
        r.keepAlive = p.keep_alive();
    }
    co_return r;
}

bool hasLine(const std::string& header, const std::string& line) {
    return header.find("\r\n" + line + "\r\n") != std::string::npos;
}

bool hasField(const std::string& header, const std::string& name) {
    return header.find("\r\n" + name + ":") != std::string::npos;
}

struct ForwardEnv {
    explicit ForwardEnv(const asio::any_io_executor& ex)
        : origin(ex),
          served((dialer.target = origin.endpoint(), f.Dialer = &dialer, ex), f,
                 Served::httpProxy) {}
    LoopbackDialer dialer;
    Frontend f;
    OriginServer origin;
    Served served;
    asio::awaitable<void> stop() {
        co_await served.stop();
        co_await origin.stop();
    }
};

// Two keep-alive requests: two streams, in order; the forwarded requests are in origin form,
// without the proxy's own headers, and the connection stays open in between.
asio::awaitable<void> keepAliveForwarding() {
    auto ex = co_await asio::this_coro::executor;
    ForwardEnv env(ex);
    auto client = co_await connectTo(env.served.endpoint());
    boost::beast::flat_buffer buf;
    const std::string first =
        "GET http://Origin.Test:8080/hello?x=1 HTTP/1.1\r\nHost: ignored\r\n"
        "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: kept\r\n"
        "Keep-Alive: timeout=5\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n\r\n";
    co_await writeString(client, first);
    const Response r1 = co_await readResponse(client, buf);
    EXPECT_FALSE(r1.ec);
    EXPECT_EQ(r1.status, 200U);
    EXPECT_EQ(r1.body, "hello from origin");
    EXPECT_TRUE(hasLine(r1.header, "X-Origin: yes"));
    EXPECT_TRUE(r1.keepAlive);

    const std::string second =
        "POST http://second.test/upload HTTP/1.1\r\nUser-Agent: test-agent\r\n"
        "Content-Length: 5\r\n\r\nabcde";
    co_await writeString(client, second);
    const Response r2 = co_await readResponse(client, buf);
    EXPECT_EQ(r2.body, "got 5 bytes");

    EXPECT_EQ(env.dialer.asked.size(), 2U);
    EXPECT_EQ(env.origin.connections, 2);
    if (env.dialer.asked.size() == 2 && env.origin.seen.size() == 2) {
        EXPECT_EQ(describe(env.dialer.asked[0]), "3 origin.test:8080");
        EXPECT_EQ(describe(env.dialer.asked[1]), "3 second.test:80");
        const std::string& h = env.origin.seen[0].header;
        EXPECT_EQ(h.rfind("GET /hello?x=1 HTTP/1.1\r\n", 0), 0U) << h;
        EXPECT_TRUE(hasLine(h, "Host: Origin.Test:8080")) << h;
        EXPECT_TRUE(hasLine(h, "X-Hop: kept")) << h;
        EXPECT_TRUE(hasLine(h, "Keep-Alive: timeout=5")) << h;
        EXPECT_TRUE(hasField(h, "User-Agent")) << h;
        EXPECT_FALSE(hasField(h, "Proxy-Authorization")) << h;
        EXPECT_FALSE(hasField(h, "Proxy-Connection")) << h;
        EXPECT_FALSE(hasField(h, "Connection")) << h;
        const std::string& h2 = env.origin.seen[1].header;
        EXPECT_EQ(h2.rfind("POST /upload HTTP/1.1\r\n", 0), 0U) << h2;
        EXPECT_TRUE(hasLine(h2, "User-Agent: test-agent")) << h2;
        EXPECT_TRUE(hasLine(h2, "Host: second.test")) << h2;
    }
    co_await env.stop();
}

TEST(HTTPProxy, TwoKeepAliveRequestsOpenTwoStreamsInOrder) {
    vantu::testing::runCoro(keepAliveForwarding);
}

// HTTP/1.0 goes out as HTTP/1.1 with Connection: close, and the client is closed after.
asio::awaitable<void> http10Forwarding() {
    auto ex = co_await asio::this_coro::executor;
    ForwardEnv env(ex);
    auto client = co_await connectTo(env.served.endpoint());
    const std::string request = "GET http://origin.test/hello HTTP/1.0\r\n\r\n";
    co_await writeString(client, request);
    const std::string got = co_await readToEnd(client);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << got;
    EXPECT_NE(got.find("hello from origin"), std::string::npos);
    if (env.origin.seen.size() == 1) {
        const std::string& h = env.origin.seen[0].header;
        EXPECT_EQ(h.rfind("GET /hello HTTP/1.1\r\n", 0), 0U) << h;
        EXPECT_TRUE(hasLine(h, "Connection: close")) << h;
    } else {
        ADD_FAILURE() << "origin saw " << env.origin.seen.size() << " requests";
    }
    co_await env.stop();
}

TEST(HTTPProxy, Http10RequestGoesOutAsHttp11WithCloseAndEndsTheConnection) {
    vantu::testing::runCoro(http10Forwarding);
}

// HEAD gets a header without body; the next request on the connection still works. A
// chunked request body stays chunked; a chunked response is relayed chunked.
asio::awaitable<void> headAndChunked() {
    auto ex = co_await asio::this_coro::executor;
    ForwardEnv env(ex);
    auto client = co_await connectTo(env.served.endpoint());
    boost::beast::flat_buffer buf;
    const std::string head = "HEAD http://origin.test/hello HTTP/1.1\r\n\r\n";
    co_await writeString(client, head);
    const Response r1 = co_await readResponse(client, buf, true);
    EXPECT_FALSE(r1.ec);
    EXPECT_TRUE(hasLine(r1.header, "Content-Length: 17"));
    EXPECT_EQ(r1.body, "");

    const std::string chunkedPost =
        "POST http://origin.test/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
    co_await writeString(client, chunkedPost);
    const Response r2 = co_await readResponse(client, buf);
    EXPECT_EQ(r2.body, "got 7 bytes") << r2.ec.message() << r2.header;

    const std::string chunkedGet = "GET http://origin.test/chunked HTTP/1.1\r\n\r\n";
    co_await writeString(client, chunkedGet);
    const Response r3 = co_await readResponse(client, buf);
    EXPECT_EQ(r3.body, "hello chunks");
    EXPECT_TRUE(hasLine(r3.header, "Transfer-Encoding: chunked"));
    EXPECT_TRUE(r3.keepAlive);
    if (env.origin.seen.size() == 3) {
        EXPECT_TRUE(hasLine(env.origin.seen[1].header, "Transfer-Encoding: chunked"));
    }
    co_await env.stop();
}

TEST(HTTPProxy, HeadChunkedRequestAndChunkedResponse) {
    vantu::testing::runCoro(headAndChunked);
}

// A response without length is sent with Connection: close and ends the connection; a 101
// is relayed and the exchange ends there.
asio::awaitable<void> closeDelimitedAndUpgrade() {
    auto ex = co_await asio::this_coro::executor;
    ForwardEnv env(ex);
    {
        auto client = co_await connectTo(env.served.endpoint());
        const std::string get = "GET http://origin.test/nolength HTTP/1.1\r\n\r\n";
        co_await writeString(client, get);
        const std::string got = co_await readToEnd(client);
        EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
    }
    {
        auto client = co_await connectTo(env.served.endpoint());
        const std::string get =
            "GET http://origin.test/upgrade HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: "
            "test\r\n\r\n"
            "upgraded bytes";
        co_await writeString(client, get);
        const std::string got = co_await readToEnd(client);
        EXPECT_EQ(
            got,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n");
        if (env.origin.seen.size() == 2) {
            EXPECT_TRUE(hasLine(env.origin.seen[1].header, "Upgrade: test"));
        }
    }
    EXPECT_EQ(env.dialer.asked.size(), 2U);
    co_await env.stop();
}

TEST(HTTPProxy, CloseDelimitedResponseAndUpgradeEndTheConnection) {
    vantu::testing::runCoro(closeDelimitedAndUpgrade);
}

// Cancelling the serving context during a download closes the stream and the client.
asio::awaitable<void> cancelDuringDownload() {
    auto ex = co_await asio::this_coro::executor;
    ForwardEnv env(ex);
    auto client = co_await connectTo(env.served.endpoint());
    const std::string get = "GET http://origin.test/stall HTTP/1.1\r\n\r\n";
    co_await writeString(client, get);
    boost::beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    auto [ec, n] = co_await http::async_read_header(client, buf, p, asiox::use_nothrow);
    EXPECT_FALSE(ec);
    co_await env.served.stop();
    const std::string rest = co_await readToEnd(client);
    EXPECT_LT(rest.size(), 1000000U);
    co_await env.origin.stop();
    EXPECT_TRUE(env.origin.stallEnded);
}

TEST(HTTPProxy, CancellationDuringADownloadClosesStreamAndClient) {
    vantu::testing::runCoro(cancelDuringDownload);
}

long maxRSSKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

asio::awaitable<void> uploadPattern(tcp::socket& s, std::uint64_t total) {
    std::vector<char> piece(65536);
    for (std::uint64_t off = 0; off < total;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - off));
        for (std::size_t i = 0; i < n; ++i) {
            piece[i] = patternByte(off + i);
        }
        auto [ec, w] =
            co_await asio::async_write(s, asio::buffer(piece.data(), n), asiox::use_nothrow);
        if (ec) {
            ADD_FAILURE() << ec.message();
            co_return;
        }
        off += n;
    }
}

// 64 MiB up and 64 MiB down through the forwarder, generated and checked on the fly: the
// process's peak memory grows far less than one body.
asio::awaitable<void> largeBodiesStream() {
    constexpr std::uint64_t total = 64ULL << 20;
    auto ex = co_await asio::this_coro::executor;
    ForwardEnv env(ex);
    const long before = maxRSSKiB();
    auto client = co_await connectTo(env.served.endpoint());
    const std::string post =
        "POST http://origin.test/upload HTTP/1.1\r\nContent-Length: " + std::to_string(total) +
        "\r\n\r\n";
    co_await writeString(client, post);
    co_await uploadPattern(client, total);
    boost::beast::flat_buffer buf;
    const Response up = co_await readResponse(client, buf);
    EXPECT_EQ(up.body, "got " + std::to_string(total) + " bytes");
    if (env.origin.seen.size() == 1) {
        EXPECT_TRUE(env.origin.seen[0].bodyMatchesPattern);
    }

    const std::string get =
        "GET http://origin.test/download/" + std::to_string(total) + " HTTP/1.1\r\n\r\n";
    co_await writeString(client, get);
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(client, buf, p, asiox::use_nothrow);
    EXPECT_FALSE(hec);
    std::vector<char> chunk(65536);
    std::uint64_t got = 0;
    bool matches = true;
    for (int i = 0; i < 100000 && !p.is_done(); ++i) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        auto [ec, n] = co_await http::async_read(client, buf, p, asiox::use_nothrow);
        if (ec && ec != http::error::need_buffer) {
            ADD_FAILURE() << ec.message();
            break;
        }
        const std::size_t n2 = chunk.size() - p.get().body().size;
        for (std::size_t k = 0; k < n2 && matches; ++k) {
            matches = chunk[k] == patternByte(got + k);
        }
        got += n2;
    }
    EXPECT_EQ(got, total);
    EXPECT_TRUE(matches);
    const long grown = maxRSSKiB() - before;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine, so its peak also counts memory that
    // was freed long ago; half of one body still shows that nothing holds a whole body.
    constexpr long limitKiB = 16 * 1024 + 16 * 1024;
#else
    constexpr long limitKiB = 16 * 1024;
#endif
    EXPECT_LT(grown, limitKiB) << "peak memory grew by " << grown << " KiB";
    co_await env.stop();
}

TEST(HTTPProxy, LargeBodiesStreamWithBoundedMemory) {
    vantu::testing::runCoro(largeBodiesStream, 60s);
}

}  // namespace
}  // namespace vantu::socks::testing
