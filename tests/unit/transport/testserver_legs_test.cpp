// Legs dialled through the chunked HTTP wrapper, accepted by the test server's acceptor.
#include "asiox/tcp_stream.hpp"
#include "obfs/obfs.hpp"
#include "support/run_coro.hpp"
#include "testserver/http_acceptor.hpp"
#include "transport/transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vantu::transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

using AcceptResult = boost::system::result<testserver::AcceptedLeg>;

// Takes one connection from the listener and hands it to the leg acceptor. A failed accept becomes
// the error of the returned result. The listener is held by reference and has to outlive the
// coroutine, while the leg acceptor is kept alive by its shared pointer.
asio::awaitable<AcceptResult> acceptOne(tcp::acceptor& acc,
                                        std::shared_ptr<testserver::LegAcceptor> acceptor,
                                        asiox::Context ctx) {
    auto [ec, sock] = co_await acc.async_accept(asiox::use_nothrow);
    if (ec) {
        co_return ec;
    }
    co_return co_await acceptor->Accept(std::make_unique<asiox::TcpStream>(std::move(sock)), ctx);
}

// Sends `text` from `from` and reads it whole at `to`.
asio::awaitable<std::string> carry(asiox::ByteStream& from, asiox::ByteStream& to,
                                   std::string text) {
    // A single write is enough for these short texts. If it were cut short, the full-length read
    // below would go on waiting for the rest.
    auto [wec, wn] = co_await from.async_write_some(asio::buffer(text), asiox::use_nothrow);
    EXPECT_FALSE(wec);
    std::string got(text.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(to, asio::buffer(got), asiox::use_nothrow);
    EXPECT_FALSE(rec);
    // Cutting to the count really read makes a failed read show up as a shorter string in the
    // caller's comparison.
    got.resize(rn);
    co_return got;
}

asio::awaitable<void> legsReachTheAcceptor(bool gzip) {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port. The socket listens before the dial starts, so the
    // connection can't be refused.
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string address = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    obfs::Config cfg;
    cfg.Host = "tunnel.example";
    cfg.Gzip = gzip;
    cfg.KeyHint = "hint";
    auto wrapper = obfs::New("http-chunked", cfg);
    EXPECT_TRUE(wrapper.has_value());
    // The check is repeated by hand because the ASSERT macros use a plain return, which a
    // coroutine doesn't allow.
    if (!wrapper) {
        co_return;
    }
    const mux::DialLegFunc dial = DialLegWith(TCPDialer(), address, *wrapper);
    const auto acceptor = testserver::NewHTTPChunkedAcceptor(gzip);
    const auto ctx = asiox::Context::background(ex);
    const auto serverCtx = ctx.withTimeout(5s);
    std::array<std::uint8_t, 16> id{};
    id.fill(0xc3);

    const std::array<proto::Role, 2> roles = {proto::RoleUp, proto::RoleDown};
    for (const proto::Role role : roles) {
        auto clientSide = dial(ctx, role, id);
        // Calling the two coroutines only creates them; neither runs until the && below starts
        // both together. A leg needs its peer to make progress, so awaiting them one after the
        // other could hang.
        auto serverSide = acceptOne(acc, acceptor, serverCtx);
        auto [client, server] = co_await (std::move(clientSide) && std::move(serverSide));
        EXPECT_TRUE(client.has_value());
        EXPECT_TRUE(server.has_value());
        if (!client || !server) {
            co_return;
        }
        EXPECT_EQ(server->role, role);
        EXPECT_EQ(server->sessionID, id);
        EXPECT_EQ(server->keyHint, "hint");
        const std::string text = role == proto::RoleUp ? "up records" : "down records";
        // The role decides the direction: on the up leg the client writes and the server reads, on
        // the down leg the reverse.
        auto& from = role == proto::RoleUp ? **client : *server->body;
        auto& to = role == proto::RoleUp ? *server->body : **client;
        const std::string got = co_await carry(from, to, text);
        EXPECT_EQ(got, text);
        (*client)->close();
        server->body->close();
    }
}

TEST(TestServerLegs, HTTPChunkedLegsReachTheAcceptor) {
    testing::runCoro([] { return legsReachTheAcceptor(false); });
    testing::runCoro([] { return legsReachTheAcceptor(true); });
}

}  // namespace
}  // namespace vantu::transport
