#include "asiox/sleep.hpp"
#include "proxy_harness.hpp"
#include "socks/errors.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace vantu::socks::testing {
namespace {

using namespace std::chrono_literals;

const std::string okReply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string failReply = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string unsupportedReply = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string userPass = bytes({1, 4}) + "user" + bytes({6}) + "secret";

proto::Addr ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t p) {
    proto::Addr addr;
    addr.Type = proto::AddrIPv4;
    addr.IP = {a, b, c, d};
    addr.Port = p;
    return addr;
}

proto::Addr domain(std::string host, std::uint16_t p) {
    proto::Addr addr;
    addr.Type = proto::AddrDomain;
    addr.Host = std::move(host);
    addr.Port = p;
    return addr;
}

// One conversation that ends with the proxy closing the connection. The dialer refuses
// every Open, so a CONNECT that gets that far is answered with the failure reply.
struct Conversation {
    const char* name;
    bool credentials;
    std::string send;
    std::string reply;                   // everything the proxy writes before it closes
    bool halfClose = false;              // the client stops sending after `send`
    std::optional<proto::Addr> asked{};  // the one address Open is asked for, if any
};

const Conversation conversations[] = {
    {"bad greeting version", false, bytes({4, 1, 0}), ""},
    {"garbage greeting", false, "GET / HTTP/1.1\r\n\r\n", ""},
    {"only no-auth offered to a frontend with credentials", true, bytes({5, 1, 0}),
     bytes({5, 0xFF})},
    {"no methods at all", false, bytes({5, 0}), bytes({5, 0xFF})},
    {"no-auth and user/pass offered without credentials", false,
     bytes({5, 2, 0, 2, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0}) + unsupportedReply},
    {"sub-negotiation version 05", true, bytes({5, 1, 2, 5, 4}) + "user" + bytes({6}) + "secret",
     bytes({5, 2})},
    {"wrong password", true, bytes({5, 1, 2, 1, 4}) + "user" + bytes({6}) + "secreT",
     bytes({5, 2, 1, 1})},
    {"wrong user name", true, bytes({5, 1, 2, 1, 3}) + "use" + bytes({6}) + "secret",
     bytes({5, 2, 1, 1})},
    {"truncated sub-negotiation", true, bytes({5, 1, 2, 1, 4}) + "us", bytes({5, 2}), true},
    {"right credentials, then BIND", true,
     bytes({5, 1, 2}) + userPass + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
     bytes({5, 2, 1, 0}) + unsupportedReply},
    {"request version 04", false, bytes({5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0})},
    {"address type 05", false, bytes({5, 1, 0, 5, 1, 0, 5, 127, 0, 0, 1, 0, 80}), bytes({5, 0})},
    {"truncated request", false, bytes({5, 1, 0, 5, 1, 0, 3, 10}) + "exam", bytes({5, 0}), true},
    {"truncated greeting", false, bytes({5, 3, 0}), "", true},
    {"UDP ASSOCIATE with RSV 01", false, bytes({5, 1, 0, 5, 3, 1, 1, 127, 0, 0, 1, 0, 0}),
     bytes({5, 0}) + unsupportedReply},
    {"UDP ASSOCIATE through a dialer without datagrams", false,
     bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 0}), bytes({5, 0}) + unsupportedReply},
    {"unknown command", false, bytes({5, 1, 0, 5, 9, 0, 1, 127, 0, 0, 1, 0, 80}),
     bytes({5, 0}) + unsupportedReply},
    {"CONNECT that cannot be opened", false, bytes({5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
     bytes({5, 0}) + failReply, false, ipv4(10, 1, 2, 3, 443)},
    {"CONNECT to port 0 still reaches Open", false,
     bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), bytes({5, 0}) + failReply, false,
     ipv4(127, 0, 0, 1, 0)},
    {"domain name lower-cased, trailing dot removed", false,
     bytes({5, 1, 0, 5, 1, 0, 3, 12}) + "ExAmple.COM." + bytes({0, 80}), bytes({5, 0}) + failReply,
     false, domain("example.com", 80)},
    {"empty domain name passed on", false, bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}),
     bytes({5, 0}) + failReply, false, domain("", 80)},
};

asio::awaitable<void> converse(const Conversation& c) {
    auto ex = co_await asio::this_coro::executor;
    LoopbackDialer dialer;
    Frontend f;
    f.Dialer = &dialer;
    if (c.credentials) {
        f.Username = "user";
        f.Password = "secret";
    }
    Served served(ex, f, Served::socks5);
    auto client = co_await connectTo(served.endpoint());
    co_await writeString(client, c.send);
    if (c.halfClose) {
        client.shutdown(tcp::socket::shutdown_send);
    }
    const std::string got = co_await readToEnd(client);
    EXPECT_EQ(got, c.reply);
    if (c.asked) {
        EXPECT_EQ(dialer.asked.size(), 1U);
        if (dialer.asked.size() == 1) {
            EXPECT_EQ(dialer.asked[0], *c.asked);
        }
    } else {
        EXPECT_TRUE(dialer.asked.empty());
    }
    co_await served.stop();
}

TEST(SOCKS5, ConversationsEndAsTheProtocolSays) {
    for (const auto& c : conversations) {
        SCOPED_TRACE(c.name);
        vantu::testing::runCoro([&c] { return converse(c); });
    }
}

// Greeting, request and the first payload bytes in one packet: the payload reaches the
// stream, then bytes flow both ways.
asio::awaitable<void> payloadWithRequestReachesTheStream() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    LoopbackDialer dialer;
    dialer.target = target.local_endpoint();
    Frontend f;
    f.Dialer = &dialer;
    f.Username = "user";
    f.Password = "secret";
    Served served(ex, f, Served::socks5);

    auto client = co_await connectTo(served.endpoint());
    const std::string first =
        bytes({5, 1, 2}) + userPass + connectRequest(target.local_endpoint()) + "hello, origin";
    co_await writeString(client, first);
    auto [aec, remote] = co_await target.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    {
        const auto got = co_await readN(remote, 13);
        EXPECT_EQ(got, "hello, origin");
    }
    {
        const auto got = co_await readN(client, 4 + 10);
        EXPECT_EQ(got, bytes({5, 2, 1, 0}) + okReply);
    }
    {
        const std::string msg = "hello, client";
        co_await writeString(remote, msg);
    }
    {
        const auto got = co_await readN(client, 13);
        EXPECT_EQ(got, "hello, client");
    }
    {
        const std::string msg = "more";
        co_await writeString(client, msg);
    }
    {
        const auto got = co_await readN(remote, 4);
        EXPECT_EQ(got, "more");
    }
    EXPECT_EQ(dialer.asked.size(), 1U);
    if (!dialer.asked.empty()) {
        EXPECT_EQ(dialer.asked[0].Port, target.local_endpoint().port());
    }

    // The origin ends: the client is closed at once, although it keeps sending.
    remote.close();
    {
        const std::string msg = "still sending";
        co_await writeString(client, msg);
    }
    {
        const auto got = co_await readToEnd(client);
        EXPECT_EQ(got, "");
    }
    co_await served.stop();
}

TEST(SOCKS5, PayloadSentWithTheRequestReachesTheStreamAndRemoteCloseEndsTheClient) {
    vantu::testing::runCoro(payloadWithRequestReachesTheStream);
}

// A few bytes each way between the bridged client and the remote end of its stream.
asio::awaitable<void> expectBridged(tcp::socket& client, tcp::socket& remote) {
    const std::string ping = "ping";
    co_await writeString(client, ping);
    {
        const auto got = co_await readN(remote, 4);
        EXPECT_EQ(got, ping) << "the client's bytes did not reach the remote end";
    }
    const std::string pong = "pong";
    co_await writeString(remote, pong);
    {
        const auto got = co_await readN(client, 4);
        EXPECT_EQ(got, pong) << "the remote end's bytes did not reach the client";
    }
}

// The handshake has a deadline; the bridged connection that follows has none.
asio::awaitable<void> handshakeDeadlineOnly() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    LoopbackDialer dialer;
    dialer.target = target.local_endpoint();
    Frontend f;
    f.Dialer = &dialer;
    f.HandshakeTimeout = 100ms;
    Served served(ex, f, Served::socks5);

    auto silent = co_await connectTo(served.endpoint());
    auto slow = co_await connectTo(served.endpoint());
    const std::string partial = bytes({5, 1});  // a greeting that never completes
    co_await writeString(slow, partial);
    {
        const auto got = co_await readToEnd(silent);
        EXPECT_EQ(got, "");
    }
    {
        const auto got = co_await readToEnd(slow);
        EXPECT_EQ(got, "");
    }

    auto bridged = co_await connectTo(served.endpoint());
    const std::string hello = bytes({5, 1, 0}) + connectRequest(target.local_endpoint());
    co_await writeString(bridged, hello);
    auto [aec, remote] = co_await target.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    {
        const auto got = co_await readN(bridged, 12);
        EXPECT_EQ(got, bytes({5, 0}) + okReply);
    }
    // Idle for several handshake limits: still connected both ways.
    co_await asiox::sleepFor(served.context(), 400ms);
    co_await expectBridged(bridged, remote);
    co_await served.stop();
}

TEST(SOCKS5, SilentClientIsCutAtTheHandshakeDeadlineButABridgedIdleOneIsNot) {
    vantu::testing::runCoro(handshakeDeadlineOnly);
}

// Hands out a stream connected in advance, at once: the request is answered in the same
// turn of the event loop in which it is read, as the tunnel's dialer does when the pair's
// queue has room.
class ReadyDialer final : public Dialer {
public:
    std::unique_ptr<asiox::ByteStream> stream;

    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context& /*ctx*/, const proto::Addr& /*addr*/) override {
        co_return std::move(stream);
    }
};

// A busy or starved process can wake to the request and to the handshake limit in one turn of
// its event loop: the request is served first and the limit's handler, already due, runs
// right after. The handshake is over by then, so the late limit must leave the connection
// alone: closing it after the success reply ends the bridged connection cleanly, and the
// client takes what it got (nothing) for the whole answer.
asio::awaitable<void> limitDueAsTheRequestIsServed() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto toTarget = co_await connectTo(target.local_endpoint());
    auto [aec, remote] = co_await target.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    ReadyDialer dialer;
    dialer.stream = std::make_unique<asiox::TcpStream>(std::move(toTarget));
    Frontend f;
    f.Dialer = &dialer;
    f.HandshakeTimeout = 50ms;
    Served served(ex, f, Served::socks5);

    auto client = co_await connectTo(served.endpoint());
    const std::string greeting = bytes({5, 1, 0});
    co_await writeString(client, greeting);
    const std::string noAuth = bytes({5, 0});
    {
        const auto got = co_await readN(client, 2);
        EXPECT_EQ(got, noAuth);
    }
    co_await asiox::sleepFor(served.context(), 10ms);  // the proxy now waits for the request
    // The request arrives while the loop is held past the limit: its next turn finds both.
    const std::string request = connectRequest(target.local_endpoint());
    asio::write(client, asio::buffer(request));
    std::this_thread::sleep_for(150ms);
    {
        const auto got = co_await readN(client, 10);
        EXPECT_EQ(got, okReply);
    }
    co_await expectBridged(client, remote);
    co_await served.stop();
}

TEST(SOCKS5, AHandshakeLimitDueAsTheRequestIsServedLeavesTheBridgedConnectionAlone) {
    vantu::testing::runCoro(limitDueAsTheRequestIsServed);
}

// Ending the serving context closes every client and every stream, and the accept loop
// returns only after every handler has.
asio::awaitable<void> cancellationClosesEverything() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    LoopbackDialer dialer;
    dialer.target = target.local_endpoint();
    Frontend f;
    f.Dialer = &dialer;
    Served served(ex, f, Served::socks5);

    std::vector<tcp::socket> clients;
    std::vector<tcp::socket> remotes;
    for (int i = 0; i < 3; ++i) {
        auto c = co_await connectTo(served.endpoint());
        const std::string hello = bytes({5, 1, 0}) + connectRequest(target.local_endpoint());
        co_await writeString(c, hello);
        auto [aec, r] = co_await target.async_accept(asiox::use_nothrow);
        EXPECT_FALSE(aec);
        {
            const auto got = co_await readN(c, 12);
            EXPECT_EQ(got, bytes({5, 0}) + okReply);
        }
        clients.push_back(std::move(c));
        remotes.push_back(std::move(r));
    }
    auto handshaking = co_await connectTo(served.endpoint());
    const auto listenAddr = served.endpoint();

    co_await served.stop();
    for (auto& c : clients) {
        {
            const auto got = co_await readToEnd(c);
            EXPECT_EQ(got, "");
        }
    }
    for (auto& r : remotes) {
        {
            const auto got = co_await readToEnd(r);
            EXPECT_EQ(got, "");
        }
    }
    {
        const auto got = co_await readToEnd(handshaking);
        EXPECT_EQ(got, "");
    }
    // The listener is closed too.
    tcp::socket late(ex);
    auto [cec] = co_await late.async_connect(listenAddr, asiox::use_nothrow);
    EXPECT_TRUE(cec);
}

TEST(SOCKS5, CancellationClosesClientsStreamsAndListenerBeforeServeReturns) {
    vantu::testing::runCoro(cancellationClosesEverything);
}

asio::awaitable<void> listenAndServeRefusesHalfCredentials() {
    auto ex = co_await asio::this_coro::executor;
    Frontend f;
    f.SOCKSAddr = "127.0.0.1:0";
    f.Username = "user";
    const error_code ec = co_await f.ListenAndServe(asiox::Context::background(ex));
    EXPECT_EQ(ec, Error::ErrCredentials);
    EXPECT_EQ(ec.message(), "socks: set both username and password, or neither");

    Frontend g;
    g.HTTPAddr = "127.0.0.1:0";
    g.Password = "secret";
    {
        const auto got = co_await g.ListenAndServe(asiox::Context::background(ex));
        EXPECT_EQ(got, Error::ErrCredentials);
    }
}

TEST(Frontend, ListenAndServeRefusesHalfCredentialsWithoutListening) {
    vantu::testing::runCoro(listenAndServeRefusesHalfCredentials);
}

asio::awaitable<void> cancelLater(asiox::Context ctx) {
    co_await asiox::sleepFor(ctx, 50ms);
    ctx.cancel();
}

asio::awaitable<void> listenAndServeRunsUntilCancelled() {
    auto ex = co_await asio::this_coro::executor;
    // A port that is taken makes ListenAndServe fail with the listen error.
    tcp::acceptor taken(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Frontend busy;
    busy.SOCKSAddr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    const error_code bec = co_await busy.ListenAndServe(asiox::Context::background(ex));
    EXPECT_EQ(bec, asio::error::address_in_use);

    Frontend f;
    f.SOCKSAddr = "127.0.0.1:0";
    f.HTTPAddr = "127.0.0.1:0";
    auto ctx = asiox::Context::background(ex).withCancel();
    asiox::TaskGroup side(ex);
    side.spawn(cancelLater(ctx));
    const error_code ec = co_await f.ListenAndServe(ctx);
    EXPECT_FALSE(ec) << ec.message();
    co_await side.wait();
}

TEST(Frontend, ListenAndServeReturnsTheListenErrorOrNothingAfterCancellation) {
    vantu::testing::runCoro(listenAndServeRunsUntilCancelled);
}

}  // namespace
}  // namespace vantu::socks::testing
