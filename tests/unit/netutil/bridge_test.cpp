#include "netutil/bridge.hpp"

#include "asiox/task_group.hpp"
#include "asiox/tcp_stream.hpp"
#include "netutil/buffered_reader.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vantu::netutil {
namespace {

using asio::ip::tcp;

struct Pair {
    tcp::socket peer;                        // the far end, driven by the test
    std::unique_ptr<asiox::TcpStream> near;  // the end the bridge holds
};

asio::awaitable<Pair> connectedPair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(ex);
    auto [cec] = co_await peer.async_connect(ln.local_endpoint(), asiox::use_nothrow);
    EXPECT_FALSE(cec);
    auto [aec, near] = co_await ln.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    co_return Pair{std::move(peer), std::make_unique<asiox::TcpStream>(std::move(near))};
}

asio::awaitable<std::string> readN(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asiox::use_nothrow);
    out.resize(got);
    co_return out;
}

asio::awaitable<std::string> readToEnd(tcp::socket& s) {
    std::string out;
    std::array<char, 4096> buf{};
    for (int i = 0; i < 10000; ++i) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asiox::use_nothrow);
        out.append(buf.data(), n);
        if (ec) {
            break;
        }
    }
    co_return out;
}

asio::awaitable<void> send(tcp::socket& s, std::string text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), asiox::use_nothrow);
    EXPECT_FALSE(ec);
}

// Bytes already buffered from the client reach the stream before anything read later; a
// large transfer arrives whole in both directions; the end of one side closes the other.
asio::awaitable<void> copiesBothWaysPrefixFirst() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    auto stream = co_await connectedPair();

    BufferedReader reader(*client.near);
    co_await send(client.peer, "early bytes|");
    const error_code fec = co_await reader.fill();
    EXPECT_FALSE(fec);

    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, &reader, *stream.near));
    {
        const auto got = co_await readN(stream.peer, 12);
        EXPECT_EQ(got, "early bytes|");
    }
    // Far more than one copier buffer each way.
    std::string up(1 << 20, '\0');
    std::string down(1 << 20, '\0');
    for (std::size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>('a' + i % 26);
        down[i] = static_cast<char>('A' + i % 23);
    }
    tasks.spawn(send(client.peer, up));
    tasks.spawn(send(stream.peer, down));
    {
        const auto got = co_await readN(stream.peer, up.size());
        EXPECT_TRUE(got == up);
    }
    {
        const auto got = co_await readN(client.peer, down.size());
        EXPECT_TRUE(got == down);
    }
    // The stream's far end closes: the client is closed too and the bridge returns.
    stream.peer.close();
    {
        const auto got = co_await readToEnd(client.peer);
        EXPECT_EQ(got, "");
    }
    co_await tasks.wait();
    EXPECT_EQ(tasks.size(), 0U);
}

TEST(Bridge, CopiesBothWaysBufferedBytesFirstAndEndsWithEitherSide) {
    vantu::testing::runCoro(copiesBothWaysPrefixFirst);
}

// No half-close: the client ending its sending direction ends the whole exchange.
asio::awaitable<void> clientHalfCloseEndsBoth() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    auto stream = co_await connectedPair();
    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, nullptr, *stream.near));
    co_await send(client.peer, "last words");
    client.peer.shutdown(tcp::socket::shutdown_send);
    {
        const auto got = co_await readToEnd(stream.peer);
        EXPECT_EQ(got, "last words");
    }
    {
        const auto got = co_await readToEnd(client.peer);
        EXPECT_EQ(got, "");
    }
    co_await tasks.wait();
}

TEST(Bridge, ClientHalfCloseEndsTheWholeExchange) {
    vantu::testing::runCoro(clientHalfCloseEndsBoth);
}

// Cancelling the bridge closes both connections; an idle bridge otherwise stays up.
asio::awaitable<void> cancellationClosesBoth() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    auto stream = co_await connectedPair();
    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, nullptr, *stream.near));
    co_await send(client.peer, "x");
    {
        const auto got = co_await readN(stream.peer, 1);
        EXPECT_EQ(got, "x");
    }
    tasks.cancelAll();
    {
        const auto got = co_await readToEnd(client.peer);
        EXPECT_EQ(got, "");
    }
    {
        const auto got = co_await readToEnd(stream.peer);
        EXPECT_EQ(got, "");
    }
    co_await tasks.wait();
}

TEST(Bridge, CancellationClosesBothSides) {
    vantu::testing::runCoro(cancellationClosesBoth);
}

}  // namespace
}  // namespace vantu::netutil
