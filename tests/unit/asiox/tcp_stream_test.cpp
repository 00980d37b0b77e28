#include "asiox/tcp_stream.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    auto [wec, wn] =
        co_await asio::async_write(*c.server, asio::buffer(std::string("hello")), use_nothrow);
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

// --- readSome / writeSome: the coroutine forms that move bytes inline when they can ---

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_nothrow);
}

asio::awaitable<void> writeLater(TcpStream* s, std::string text, std::chrono::milliseconds d) {
    co_await pause(d);
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(text), use_nothrow);
    EXPECT_FALSE(ec);
}

asio::awaitable<void> shutdownLater(TcpStream* s, std::chrono::milliseconds d) {
    co_await pause(d);
    EXPECT_FALSE(s->shutdownSend());
}

// Data already waiting comes back at once, a full buffer is followed by an inline attempt, a
// short read by a wait; data that comes later and the end of the stream both end a wait.
asio::awaitable<void> readSomeReturnsWaitingLaterAndEnd() {
    auto c = co_await connectedPair();
    auto ex = co_await asio::this_coro::executor;
    auto [wec, wn] =
        co_await asio::async_write(*c.server, asio::buffer(std::string("0123456789")), use_nothrow);
    EXPECT_FALSE(wec);
    // Let the bytes reach the client's socket so that the first read finds them there.
    co_await pause(10ms);

    struct Step {
        std::size_t buffer;
        std::string want;
    };
    const std::vector<Step> waiting = {{4, "0123"}, {4, "4567"}, {16, "89"}};
    for (const auto& step : waiting) {
        std::string buf(step.buffer, '\0');
        auto [ec, n] = co_await c.client->readSome(asio::buffer(buf));
        EXPECT_FALSE(ec);
        EXPECT_EQ(buf.substr(0, n), step.want);
    }

    // The last read was short: the next one waits for bytes sent later.
    asio::co_spawn(ex, writeLater(c.server.get(), "later", 20ms), Rethrow{});
    std::string buf(16, '\0');
    auto [ec1, n1] = co_await c.client->readSome(asio::buffer(buf));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(buf.substr(0, n1), "later");

    // A read that filled its buffer, then one that waits for the end of the stream.
    asio::co_spawn(ex, writeLater(c.server.get(), "ab", 0ms), Rethrow{});
    std::string two(2, '\0');
    auto [ec2, n2] = co_await asio::async_read(*c.client, asio::buffer(two), use_nothrow);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(two, "ab");
    asio::co_spawn(ex, shutdownLater(c.server.get(), 20ms), Rethrow{});
    auto [ec3, n3] = co_await c.client->readSome(asio::buffer(buf));
    EXPECT_EQ(ec3, asio::error::eof);
    EXPECT_EQ(n3, 0u);
    // The end stays the end: a later read reports it again instead of waiting for an event
    // that never comes (bounded by the test's run limit).
    auto [ec4, n4] = co_await c.client->readSome(asio::buffer(buf));
    EXPECT_EQ(ec4, asio::error::eof);
    EXPECT_EQ(n4, 0u);
}

TEST(TcpStream, ReadSomeReturnsWaitingDataWaitsForLaterDataAndEndsAtEof) {
    testing::runCoro(readSomeReturnsWaitingLaterAndEnd);
}

// A zero-length read finishes at once with nothing, as async_read_some does.
asio::awaitable<void> emptyReadSome() {
    auto c = co_await connectedPair();
    std::array<char, 1> buf{};
    auto [ec, n] = co_await c.client->readSome(asio::buffer(buf.data(), 0));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
}

TEST(TcpStream, ReadSomeOfNothingFinishesAtOnce) {
    testing::runCoro(emptyReadSome);
}

// Several pieces, an empty one among them, go out in one call and arrive in order.
asio::awaitable<void> gatheredWriteSome() {
    auto c = co_await connectedPair();
    const std::string a = "alpha-";
    const std::string b = "beta-";
    const std::string empty;
    const std::string d(3000, 'd');
    const std::string e = "-end";
    auto parts = ConstBuffers::of(asio::buffer(a), asio::buffer(b), asio::buffer(empty),
                                  asio::buffer(d), asio::buffer(e));
    auto [wec, wn] = co_await c.client->writeSome(parts);
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, a.size() + b.size() + d.size() + e.size());
    const std::string want = a + b + d + e;
    std::string got(wn, '\0');
    auto [rec, rn] = co_await asio::async_read(*c.server, asio::buffer(got), use_nothrow);
    EXPECT_FALSE(rec);
    EXPECT_TRUE(got == want);
}

TEST(TcpStream, GatheredWriteSomeArrivesInOrder) {
    testing::runCoro(gatheredWriteSome);
}

// After close() every form of read and write reports the closed connection.
asio::awaitable<IoResult> readWithCoroutine(TcpStream& s, asio::mutable_buffer b) {
    co_return co_await s.readSome(b);
}
asio::awaitable<IoResult> readWithAsync(TcpStream& s, asio::mutable_buffer b) {
    co_return co_await s.async_read_some(b, use_nothrow);
}
asio::awaitable<IoResult> writeWithCoroutine(TcpStream& s, asio::mutable_buffer b) {
    co_return co_await s.writeSome(ConstBuffers::of(b));
}
asio::awaitable<IoResult> writeWithAsync(TcpStream& s, asio::mutable_buffer b) {
    co_return co_await s.async_write_some(b, use_nothrow);
}

using Operation = asio::awaitable<IoResult> (*)(TcpStream&, asio::mutable_buffer);

const std::vector<std::pair<std::string, Operation>> operations = {
    {"readSome", readWithCoroutine},
    {"async_read_some", readWithAsync},
    {"writeSome", writeWithCoroutine},
    {"async_write_some", writeWithAsync},
};

asio::awaitable<void> everyFormFailsAfterClose() {
    for (const auto& [name, op] : operations) {
        auto c = co_await connectedPair();
        // Something waits on the client side, so an inline read would find data.
        auto [wec, wn] =
            co_await asio::async_write(*c.server, asio::buffer(std::string("xy")), use_nothrow);
        EXPECT_FALSE(wec);
        co_await pause(5ms);
        EXPECT_FALSE(c.client->close());
        std::array<char, 8> buf{};
        auto [ec, n] = co_await op(*c.client, asio::buffer(buf));
        EXPECT_EQ(ec, Error::closed) << name;
        EXPECT_EQ(n, 0u) << name;
    }
}

TEST(TcpStream, EveryReadAndWriteFormFailsAfterClose) {
    testing::runCoro(everyFormFailsAfterClose);
}

// readSome and writeSome give the same results as the asynchronous forms with a deadline:
// a passed deadline fails even when the bytes could move, and clearing it lets them move.
asio::awaitable<void> passedDeadlinesAgree() {
    auto c = co_await connectedPair();
    auto [wec, wn] =
        co_await asio::async_write(*c.server, asio::buffer(std::string("waiting")), use_nothrow);
    EXPECT_FALSE(wec);
    co_await pause(5ms);
    std::array<char, 16> buf{};
    for (const auto& [name, op] : operations) {
        const bool read = name.find("read") != std::string::npos;
        if (read) {
            c.client->setReadDeadline(Clock::now() - 1s);
        } else {
            c.client->setWriteDeadline(Clock::now() - 1s);
        }
        auto [ec, n] = co_await op(*c.client, asio::buffer(buf));
        EXPECT_EQ(ec, Error::ioTimeout) << name;
        EXPECT_EQ(n, 0u) << name;
    }
    c.client->setDeadline(noDeadline);
    auto [rec, rn] = co_await c.client->readSome(asio::buffer(buf));
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(buf.data(), rn), "waiting") << "nothing was taken by the timed-out reads";
    auto [wec2, wn2] = co_await c.client->writeSome(ConstBuffers::of(asio::buffer(buf.data(), 3)));
    EXPECT_FALSE(wec2);
    EXPECT_EQ(wn2, 3u);

    // A deadline set in the future bounds a read that has to wait.
    c.client->setReadDeadline(Clock::now() + 20ms);
    auto [tec, tn] = co_await c.client->readSome(asio::buffer(buf));
    EXPECT_EQ(tec, Error::ioTimeout);
}

TEST(TcpStream, PassedDeadlinesFailReadSomeAndWriteSomeLikeTheAsyncForms) {
    testing::runCoro(passedDeadlinesAgree);
}

// With a deadline ahead, bytes that are already there are taken at once, in order and whole,
// by the asynchronous forms as by the coroutine ones; writes go out the same way; a read that
// has to wait is still bounded by the deadline.
asio::awaitable<void> futureDeadlinesMoveWaitingBytes() {
    auto c = co_await connectedPair();
    std::string sent(200000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>('a' + i % 23);
    }
    c.server->setWriteDeadline(Clock::now() + 10s);
    auto [wec, wn] = co_await writeAll(*c.server, ConstBuffers::of(asio::buffer(sent)));
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, sent.size());

    c.client->setReadDeadline(Clock::now() + 10s);
    std::string got;
    std::array<char, 16384> buf{};
    for (int round = 0; got.size() < sent.size() && round < 1000; ++round) {
        auto [ec, n] = round % 2 == 0
                           ? co_await c.client->async_read_some(asio::buffer(buf), use_nothrow)
                           : co_await c.client->readSome(asio::buffer(buf));
        EXPECT_FALSE(ec) << "round " << round;
        if (ec) {
            break;
        }
        got.append(buf.data(), n);
    }
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";

    c.client->setReadDeadline(Clock::now() + 20ms);
    auto [tec, tn] = co_await c.client->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(tec, Error::ioTimeout);
    EXPECT_EQ(tn, 0u);
}

TEST(TcpStream, FutureDeadlinesTakeWaitingBytesWholeAndStillBoundAWait) {
    testing::runCoro(futureDeadlinesMoveWaitingBytes);
}

// A client stream whose far end is a plain socket the test can reset.
struct RawPeer {
    std::unique_ptr<TcpStream> client;
    tcp::socket server;
};

asio::awaitable<RawPeer> rawPeer(int clientSendBuffer = 0, int serverReceiveBuffer = 0) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (serverReceiveBuffer > 0) {
        acceptor.set_option(tcp::socket::receive_buffer_size(serverReceiveBuffer));
    }
    tcp::socket client(ex);
    client.open(tcp::v4());
    if (clientSendBuffer > 0) {
        client.set_option(tcp::socket::send_buffer_size(clientSendBuffer));
    }
    auto [cec] = co_await client.async_connect(acceptor.local_endpoint(), use_nothrow);
    EXPECT_FALSE(cec);
    auto [aec, server] = co_await acceptor.async_accept(use_nothrow);
    EXPECT_FALSE(aec);
    co_return RawPeer{std::make_unique<TcpStream>(std::move(client)), std::move(server)};
}

void reset(tcp::socket& s) {
    s.set_option(tcp::socket::linger(true, 0));
    error_code ignored;
    s.close(ignored);
}

asio::awaitable<void> resetLater(tcp::socket* s, std::chrono::milliseconds d) {
    co_await pause(d);
    reset(*s);
}

// A reset connection is an error for readSome and writeSome, whether it was there before the
// call or arrives while a read waits; neither hangs nor reports a clean end.
asio::awaitable<void> resetIsAnError() {
    {
        auto p = co_await rawPeer();
        reset(p.server);
        co_await pause(10ms);
        std::array<char, 16> buf{};
        auto [ec, n] = co_await p.client->readSome(asio::buffer(buf));
        EXPECT_EQ(ec, asio::error::connection_reset);
        auto [wec, wn] = co_await p.client->writeSome(ConstBuffers::of(asio::buffer(buf)));
        EXPECT_TRUE(wec) << "a write to a reset connection fails";
    }
    {
        auto p = co_await rawPeer();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, resetLater(&p.server, 20ms), Rethrow{});
        std::array<char, 16> buf{};
        auto [ec, n] = co_await p.client->readSome(asio::buffer(buf));
        EXPECT_EQ(ec, asio::error::connection_reset);
        EXPECT_EQ(n, 0u);
    }
    {
        // A write that fills the socket and then finds the peer gone fails as well.
        auto p = co_await rawPeer(16384, 16384);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, resetLater(&p.server, 20ms), Rethrow{});
        const std::vector<std::uint8_t> big(8 << 20, 1);
        auto [ec, n] = co_await writeAll(*p.client, ConstBuffers::of(asio::buffer(big)));
        EXPECT_TRUE(ec);
        EXPECT_LT(n, big.size());
    }
}

TEST(TcpStream, AResetConnectionFailsReadSomeAndWriteSome) {
    testing::runCoro(resetIsAnError);
}

TEST(ConstBuffers, AfterDropsWholePiecesAndThePartOfTheNext) {
    std::array<char, 10> a{};
    std::array<char, 20> b{};
    std::array<char, 5> c{};
    const auto list = ConstBuffers::of(asio::buffer(a), asio::buffer(b), asio::buffer(c));
    struct Case {
        std::size_t drop;
        std::size_t count;
        std::size_t size;
        const void* first;
    };
    const Case cases[] = {
        {0, 3, 35, a.data()},      {4, 3, 31, a.data() + 4}, {10, 2, 25, b.data()},
        {29, 2, 6, b.data() + 19}, {30, 1, 5, c.data()},     {35, 0, 0, nullptr},
    };
    for (const auto& k : cases) {
        const ConstBuffers rest = list.after(k.drop);
        EXPECT_EQ(rest.count, k.count) << "drop " << k.drop;
        EXPECT_EQ(rest.size(), k.size) << "drop " << k.drop;
        if (k.count > 0) {
            EXPECT_EQ(rest.items[0].data(), k.first) << "drop " << k.drop;
        }
    }
}

std::uint8_t patternByte(std::size_t piece, std::size_t i) {
    return static_cast<std::uint8_t>((i * 7 + piece * 61 + i / 251) & 0xFF);
}

asio::awaitable<std::vector<std::uint8_t>> readSlowly(tcp::socket* s, std::size_t total) {
    std::vector<std::uint8_t> got;
    std::array<std::uint8_t, 1500> buf{};
    std::size_t sinceBreak = 0;
    while (got.size() < total) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_nothrow);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
            break;
        }
        sinceBreak += n;
        if (sinceBreak >= 65536) {
            sinceBreak = 0;
            co_await pause(1ms);
        }
    }
    co_return got;
}

// More than the socket buffers hold, from several pieces, to a peer that reads slowly: the
// writes are partial and writeAll goes on from the right place in the right piece.
asio::awaitable<void> writeAllToASlowReader() {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await rawPeer(8192, 8192);
    const std::vector<std::size_t> sizes = {1, 3 << 20, 777, 1 << 20, 65537};
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> want;
    ConstBuffers out;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        std::vector<std::uint8_t> piece(sizes[k]);
        for (std::size_t i = 0; i < piece.size(); ++i) {
            piece[i] = patternByte(k, i);
        }
        want.insert(want.end(), piece.begin(), piece.end());
        pieces.push_back(std::move(piece));
    }
    for (const auto& piece : pieces) {
        out.items[out.count++] = asio::buffer(piece);
    }
    auto [ec, n, got] = co_await (writeAll(*p.client, out) && readSlowly(&p.server, want.size()));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes arrive unchanged and in order";
}

TEST(TcpStream, WriteAllOfMoreThanTheSocketHoldsReachesASlowReaderWhole) {
    testing::runCoro(writeAllToASlowReader, 20s);
}

}  // namespace
}  // namespace vantu::asiox
