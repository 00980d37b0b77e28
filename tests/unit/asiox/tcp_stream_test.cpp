#include "asiox/tcp_stream.hpp"

#include "asiox/errors.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace vantu::asiox {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

struct Connected {
    std::unique_ptr<TcpStream> client;
    std::unique_ptr<TcpStream> server;
};

asio::awaitable<Connected> connectedPair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    auto [cec] = co_await client.async_connect(acceptor.local_endpoint(), use_nothrow);
    EXPECT_FALSE(cec);
    auto [aec, server] = co_await acceptor.async_accept(use_nothrow);
    EXPECT_FALSE(aec);
    co_return Connected{std::make_unique<TcpStream>(std::move(client)),
                        std::make_unique<TcpStream>(std::move(server))};
}

asio::awaitable<void> readDeadlineTimesOutAndTheStreamGoesOn() {
    auto c = co_await connectedPair();
    std::array<char, 16> buf{};

    c.client->setReadDeadline(Clock::now() - 1s);
    auto [ec1, n1] = co_await c.client->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec1, Error::ioTimeout);

    c.client->setReadDeadline(Clock::now() + 10ms);
    auto [ec2, n2] = co_await c.client->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec2, Error::ioTimeout);
    EXPECT_TRUE(isTimeout(ec2));

    c.client->setReadDeadline(noDeadline);
    auto [wec, wn] = co_await asio::async_write(*c.server, asio::buffer(std::string("hello")),
                                                use_nothrow);
    EXPECT_FALSE(wec);
    auto [ec3, n3] = co_await asio::async_read(*c.client, asio::buffer(buf.data(), 5), use_nothrow);
    EXPECT_FALSE(ec3);
    EXPECT_EQ(std::string(buf.data(), n3), "hello");
}

TEST(TcpStream, ReadDeadlineTimesOutAndClearingItLetsReadsGoOn) {
    testing::runCoro(readDeadlineTimesOutAndTheStreamGoesOn);
}

asio::awaitable<void> deadlineMovedEarlierEndsAWaitingRead() {
    auto c = co_await connectedPair();
    std::array<char, 16> buf{};
    c.client->setReadDeadline(Clock::now() + 1h);
    auto* stream = c.client.get();
    asio::post(co_await asio::this_coro::executor,
               [stream] { stream->setReadDeadline(Clock::now() + 5ms); });
    auto [ec, n] = co_await c.client->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec, Error::ioTimeout);
}

TEST(TcpStream, DeadlineMovedEarlierEndsAWaitingRead) {
    testing::runCoro(deadlineMovedEarlierEndsAWaitingRead);
}

asio::awaitable<void> closeEndsWaitingAndLaterOperations() {
    auto c = co_await connectedPair();
    std::array<char, 16> buf{};
    auto* stream = c.client.get();
    asio::post(co_await asio::this_coro::executor, [stream] { stream->close(); });
    auto [ec, n] = co_await c.client->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec, Error::closed);
    auto [ec2, n2] = co_await c.client->async_write_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec2, Error::closed);
    EXPECT_FALSE(c.client->close()) << "close is idempotent";
}

TEST(TcpStream, CloseEndsWaitingAndLaterOperations) {
    testing::runCoro(closeEndsWaitingAndLaterOperations);
}

asio::awaitable<void> gatheredWriteAndHalfClose() {
    auto c = co_await connectedPair();
    const std::string head = "5\r\n";
    const std::string body = "hello";
    const std::string tail = "\r\n";
    std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::buffer(body),
                                            asio::buffer(tail)};
    auto [wec, wn] = co_await asio::async_write(*c.client, parts, use_nothrow);
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, 10u);
    EXPECT_FALSE(c.client->shutdownSend());
    std::string got(32, '\0');
    auto [rec, rn] = co_await asio::async_read(*c.server, asio::buffer(got), use_nothrow);
    EXPECT_EQ(rec, asio::error::eof);
    EXPECT_EQ(got.substr(0, rn), "5\r\nhello\r\n");
    EXPECT_TRUE(c.client->localAddress().has_value());
}

TEST(TcpStream, GatheredWriteGoesOutWholeAndHalfCloseEndsThePeersReads) {
    testing::runCoro(gatheredWriteAndHalfClose);
}

}  // namespace
}  // namespace vantu::asiox
