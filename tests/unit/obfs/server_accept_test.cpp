/*
 * Runs the client and accepting halves of HttpChunked and Passthrough against each other over
 * loopback TCP, and feeds HttpChunked requests it must refuse from memory. Up legs can be set up
 * one half after the other, while an HttpChunked down leg needs both halves running at once
 * because its client waits for an answer. For refusals the test keeps the MemoryStream and lends
 * it out through Borrowed, so the answer can still be read afterwards. Coroutines here use EXPECT
 * with an explicit check before a dereference, as a fatal ASSERT expands to a plain return, which
 * a coroutine cannot contain.
 */
#include "asiox/errors.hpp"
#include "asiox/tcp_stream.hpp"
#include "obfs/errors.hpp"
#include "obfs/http_chunked.hpp"
#include "obfs/passthrough.hpp"
#include "support/run_coro.hpp"
#include "test_util.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vantu::obfs {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::MemoryStream;

struct SocketPair {
    std::unique_ptr<asiox::ByteStream> client;
    std::unique_ptr<asiox::ByteStream> server;
};

// Port 0 lets the system choose a free port, which local_endpoint() then reports. Connecting
// before accepting works in one coroutine because the listening socket queues the connection.
asio::awaitable<SocketPair> connectedPair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket c(ex);
    auto [cec] = co_await c.async_connect(acc.local_endpoint(), asiox::use_nothrow);
    EXPECT_FALSE(cec);
    auto [aec, s] = co_await acc.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    SocketPair p;
    p.client = std::make_unique<asiox::TcpStream>(std::move(c));
    p.server = std::make_unique<asiox::TcpStream>(std::move(s));
    co_return p;
}

// The spaces in the key hint make the round trip depend on escaping: a raw space would end the
// target in the request line.
Config settings(bool gzip) {
    Config cfg;
    cfg.Host = "tunnel.example";
    cfg.Gzip = gzip;
    cfg.KeyHint = "hint with space";
    return cfg;
}

// Both legs of a pair, client and acceptor, over loopback: the acceptor recovers role,
// session id, key hint and host, and bytes cross in the direction of each leg.
asio::awaitable<void> legsMeetTheAcceptor(bool gzip) {
    HttpChunked client(settings(gzip));
    HttpChunked server(settings(gzip));
    SessionID id{};
    id.fill(0x5a);
    const std::string up = "records going up";
    const std::string down = "records coming down";

    // Up leg: the acceptor answers nothing; the client's writes arrive as the body.
    auto upPair = co_await connectedPair();
    // Returns without an answer from the server, so the request simply waits in the socket until
    // ServerAccept reads it.
    auto upClient = co_await client.ClientLeg(std::move(upPair.client), proto::RoleUp, id);
    EXPECT_TRUE(upClient.has_value());
    auto upLeg = co_await server.ServerAccept(std::move(upPair.server));
    EXPECT_TRUE(upLeg.has_value());
    if (!upClient || !upLeg) {
        co_return;
    }
    EXPECT_EQ(upLeg->Role, proto::RoleUp);
    EXPECT_EQ(upLeg->SessionID, sessionToken(id));
    EXPECT_EQ(upLeg->KeyHint, "hint with space");
    EXPECT_EQ(upLeg->Host, "tunnel.example");
    auto [wec, wn] = co_await (*upClient)->async_write_some(asio::buffer(up), asiox::use_nothrow);
    EXPECT_FALSE(wec);
    std::string got(up.size(), '\0');
    // async_read goes on until `got` is full, so the body may arrive in several pieces.
    auto [rec, rn] = co_await asio::async_read(*upLeg->Body, asio::buffer(got), asiox::use_nothrow);
    EXPECT_FALSE(rec);
    EXPECT_EQ(got, up);

    // Down leg: the client waits for the response head that the acceptor writes.
    auto downPair = co_await connectedPair();
    // Asio awaitables do not start until awaited, so this line and the next only prepare the two
    // halves. Awaiting the client alone would never finish, since the acceptor writes the head it
    // waits for.
    auto clientSide = client.ClientLeg(std::move(downPair.client), proto::RoleDown, id);
    auto serverSide = server.ServerAccept(std::move(downPair.server));
    auto [downClient, downLeg] = co_await (std::move(clientSide) && std::move(serverSide));
    EXPECT_TRUE(downClient.has_value());
    EXPECT_TRUE(downLeg.has_value());
    if (!downClient || !downLeg) {
        co_return;
    }
    EXPECT_EQ(downLeg->Role, proto::RoleDown);
    EXPECT_EQ(downLeg->KeyHint, "hint with space");
    auto [dwec, dwn] =
        co_await downLeg->Body->async_write_some(asio::buffer(down), asiox::use_nothrow);
    EXPECT_FALSE(dwec);
    std::string gotDown(down.size(), '\0');
    auto [drec, drn] =
        co_await asio::async_read(**downClient, asio::buffer(gotDown), asiox::use_nothrow);
    EXPECT_FALSE(drec);
    EXPECT_EQ(gotDown, down);
    (*downClient)->close();
    upLeg->Body->close();
    (*upClient)->close();
    downLeg->Body->close();
}

TEST(ServerAccept, ClientLegsMeetTheAcceptor) {
    testing::runCoro([] { return legsMeetTheAcceptor(false); });
    testing::runCoro([] { return legsMeetTheAcceptor(true); });
}

// The parameters are taken by value so that the coroutine frame owns them. A decoy page changes
// only the answer on the wire, 200 with the page instead of 404; the caller gets errBadRequest
// either way.
asio::awaitable<void> refusesOtherRequests(std::string request, bool decoy) {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = settings(false);
    if (decoy) {
        cfg.DecoyPage = test::bytes("<html>hi</html>");
    }
    HttpChunked server(cfg);
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    raw->feed(request);
    // The end of input lets an incomplete request finish instead of waiting for more bytes.
    raw->feedEOF();
    auto leg = co_await server.ServerAccept(std::make_unique<test::Borrowed>(*raw));
    // An accepted leg maps to an empty error code, which also differs from errBadRequest, so one
    // comparison covers both ways to fail.
    EXPECT_EQ(leg.has_value() ? error_code() : leg.error(), Error::errBadRequest) << request;
    const std::string answer = test::str(raw->written());
    if (decoy) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n<html>hi</html>")) << answer;
    } else {
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    }
}

TEST(ServerAccept, RefusesRequestsThatAreNotLegs) {
    const std::string token(32, 'a');
    // In order: another path, a wrong method, a token of 31 characters, a token of non-hex
    // letters, a broken percent escape and a missing HTTP version.
    for (const std::string& req : {
             std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
             "POST /d/" + token + ".gzip HTTP/1.1\r\n\r\n",
             "GET /d/" + token.substr(1) + ".gzip HTTP/1.1\r\n\r\n",
             "GET /d/" + std::string(32, 'G') + ".gzip HTTP/1.1\r\n\r\n",
             "GET /d/" + token + ".gzip?key=%zz HTTP/1.1\r\n\r\n",
             "GET /d/" + token + ".gzip\r\n\r\n",
         }) {
        testing::runCoro([&req] { return refusesOtherRequests(req, false); });
        testing::runCoro([&req] { return refusesOtherRequests(req, true); });
    }
}

asio::awaitable<void> plainPreambleRoundTrip() {
    Passthrough w;
    SessionID id{};
    // Only the last byte is set, so an id that is cut short or shifted does not match.
    id[15] = 0xee;
    auto p = co_await connectedPair();
    // Unlike the HttpChunked down leg, this one expects no reply, so the halves can run one after
    // the other.
    auto client = co_await w.ClientLeg(std::move(p.client), proto::RoleDown, id);
    EXPECT_TRUE(client.has_value());
    auto leg = co_await w.ServerAccept(std::move(p.server));
    EXPECT_TRUE(leg.has_value());
    if (leg) {
        EXPECT_EQ(leg->Role, proto::RoleDown);
        EXPECT_EQ(leg->SessionID, sessionToken(id));
    }
}

TEST(ServerAccept, PlainPreambleRoundTrip) {
    testing::runCoro(plainPreambleRoundTrip);
}

}  // namespace
}  // namespace vantu::obfs
