#include "mux/stream.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "mux/errors.hpp"
#include "peer.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

namespace vantu::mux {
namespace {

using asiox::use_nothrow;
using test::Bytes;
using test::OwnedFrame;

proto::Addr target() {
    proto::Addr a;
    a.Type = proto::AddrDomain;
    a.Host = "example.com";
    a.Port = 80;
    return a;
}

struct Opened {
    test::Connected c;
    std::unique_ptr<Stream> stream;
};

asio::awaitable<Opened> openOne() {
    auto c = co_await test::connectPair();
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto s = co_await c.pair->openStream(ctx, target());
    auto syn = co_await c.peer->readUntil(proto::FrameSYN);
    EXPECT_EQ(syn.id, s.value()->id());
    co_return Opened{std::move(c), std::move(s.value())};
}

// Builds a one-frame record without a braced list, which must stay out of co_await
// expressions.
std::vector<OwnedFrame> single(std::uint64_t id, proto::FrameType type, Bytes payload) {
    std::vector<OwnedFrame> v(1);
    v[0].id = id;
    v[0].type = type;
    v[0].payload = std::move(payload);
    return v;
}


asio::awaitable<void> writesAreCutIntoFrames() {
    auto o = co_await openOne();
    const Bytes data(40000, 7);
    auto [ec, n] = co_await o.stream->async_write_some(asio::buffer(data), use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 40000u);
    std::vector<std::size_t> sizes;
    while (sizes.size() < 3) {
        auto f = co_await o.c.peer->readUntil(proto::FrameDATA);
        sizes.push_back(f.payload.size());
    }
    const std::vector<std::size_t> want = {16384, 16384, 7232};
    EXPECT_EQ(sizes, want);
    o.c.pair->close();
}

TEST(Stream, AWriteIsCutIntoFramesOfAtMost16KiB) { testing::runCoro(writesAreCutIntoFrames); }

asio::awaitable<std::size_t> drainData(test::Peer* peer, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        auto f = co_await peer->readUntil(proto::FrameDATA);
        got += f.payload.size();
    }
    co_return got;
}

asio::awaitable<void> writerStopsAtTheWindow() {
    auto o = co_await openOne();
    const Bytes data(proto::InitialStreamWindow + 1, 1);
    o.stream->setWriteDeadline(asiox::Clock::now() + 200ms);
    auto [ec, n] = co_await o.stream->async_write_some(asio::buffer(data), use_nothrow);
    EXPECT_EQ(ec, Error::errTimeout);
    EXPECT_TRUE(asiox::isTimeout(ec)) << "the stream's deadline error reports a timeout";
    EXPECT_EQ(n, proto::InitialStreamWindow);
    EXPECT_EQ(o.stream->sendWindow(), 0);
    const std::size_t sent = co_await drainData(o.c.peer.get(), proto::InitialStreamWindow);
    EXPECT_EQ(sent, proto::InitialStreamWindow) << "the server got the window's worth, no more";

    // Credit of 0 wakes the writer, which finds no window and waits again.
    o.stream->setWriteDeadline(asiox::Clock::now() + 50ms);
    const Bytes zeroCredit(4, 0);
    co_await o.c.peer->send(single(o.stream->id(), proto::FrameWND, zeroCredit));
    auto [ec2, n2] = co_await o.stream->async_write_some(asio::buffer(data.data(), 1), use_nothrow);
    EXPECT_EQ(ec2, Error::errTimeout);
    EXPECT_EQ(n2, 0u);

    // Real credit lets it go on.
    o.stream->setWriteDeadline(asiox::noDeadline);
    const Bytes credit = {0, 0, 0x40, 0};
    co_await o.c.peer->send(single(o.stream->id(), proto::FrameWND, credit));
    auto [ec3, n3] = co_await o.stream->async_write_some(asio::buffer(data.data(), 100), use_nothrow);
    EXPECT_FALSE(ec3);
    EXPECT_EQ(n3, 100u);
    o.c.pair->close();
}

TEST(Stream, WriterStopsAtTheWindowAndResumesOnCredit) { testing::runCoro(writerStopsAtTheWindow); }

asio::awaitable<void> creditAfterHalfAWindow() {
    auto o = co_await openOne();
    const std::size_t total = creditThreshold;
    for (std::size_t sent = 0; sent < total; sent += proto::MaxFramePayload) {
        co_await o.c.peer->send(
            single(o.stream->id(), proto::FrameDATA, Bytes(proto::MaxFramePayload, 3)));
    }
    Bytes buf(total);
    auto [ec, n] = co_await asio::async_read(*o.stream, asio::buffer(buf), use_nothrow);
    EXPECT_FALSE(ec);
    auto wnd = co_await o.c.peer->readUntil(proto::FrameWND);
    EXPECT_EQ(wnd.id, o.stream->id());
    const Bytes want = {0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(wnd.payload, want);
    o.c.pair->close();
}

TEST(Stream, CreditGoesBackAfter512KiBRead) { testing::runCoro(creditAfterHalfAWindow); }

asio::awaitable<void> readsAndEnds() {
    auto o = co_await openOne();
    const auto id = o.stream->id();
    Bytes hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) {
        hundred[i] = static_cast<std::uint8_t>(i);
    }
    std::vector<OwnedFrame> frames;
    frames.push_back({id, proto::FrameDATA, 0, hundred});
    frames.push_back({id, proto::FrameFIN, 0, {}});
    frames.push_back({id, proto::FrameDATA, 0, Bytes(5, 9)});  // after FIN: dropped
    co_await o.c.peer->send(std::move(frames));
    Bytes got;
    for (int i = 0; i < 10; ++i) {
        Bytes ten(10);
        auto [ec, n] = co_await o.stream->async_read_some(asio::buffer(ten), use_nothrow);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 10u);
        got.insert(got.end(), ten.begin(), ten.begin() + n);
    }
    EXPECT_EQ(got, hundred);
    Bytes more(10);
    auto [ec, n] = co_await o.stream->async_read_some(asio::buffer(more), use_nothrow);
    EXPECT_EQ(ec, asio::error::eof);
    // Writes still go after the server ended its direction.
    auto [wec, wn] = co_await o.stream->async_write_some(asio::buffer(more), use_nothrow);
    EXPECT_FALSE(wec);
    o.c.pair->close();
}

TEST(Stream, ReadsDrainOneChunkAtATimeThenEndAfterFIN) { testing::runCoro(readsAndEnds); }

asio::awaitable<void> resetAndLocalClose() {
    auto c = co_await test::connectPair();
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto a = (co_await c.pair->openStream(ctx, target())).value();
    auto b = (co_await c.pair->openStream(ctx, target())).value();
    std::vector<OwnedFrame> frames;
    frames.push_back({a->id(), proto::FrameDATA, 0, Bytes(3, 1)});
    frames.push_back({a->id(), proto::FrameRST, 0, {}});
    co_await c.peer->send(std::move(frames));
    Bytes buf(10);
    auto [ec1, n1] = co_await a->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(n1, 3u) << "buffered data comes first";
    auto [ec2, n2] = co_await a->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec2, Error::errReset);
    auto [ec3, n3] = co_await a->async_write_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec3, Error::errClosed);

    EXPECT_FALSE(b->close());
    EXPECT_FALSE(b->close()) << "a second close does nothing";
    auto fin = co_await c.peer->readUntil(proto::FrameFIN);
    EXPECT_EQ(fin.id, b->id());
    auto [ec4, n4] = co_await b->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec4, asio::error::eof);
    auto [ec5, n5] = co_await b->async_write_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec5, Error::errClosed);
    c.pair->close();
}

TEST(Stream, ResetAndLocalCloseEndReadsAndWritesAsTheTableSays) {
    testing::runCoro(resetAndLocalClose);
}

asio::awaitable<void> sendLater(test::Peer* peer, std::uint64_t id) {
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    co_await asiox::sleepFor(ctx, 40ms);
    co_await peer->send(single(id, proto::FrameDATA, Bytes(2, 5)));
}

asio::awaitable<void> readDeadlines() {
    auto o = co_await openOne();
    Bytes buf(10);
    o.stream->setReadDeadline(asiox::Clock::now() - 1s);
    auto [ec1, n1] = co_await o.stream->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec1, Error::errTimeout) << "a past deadline with nothing buffered fails at once";

    co_await o.c.peer->send(single(o.stream->id(), proto::FrameDATA, Bytes(4, 1)));
    // Wait for the data to arrive without reading it.
    for (int i = 0; i < 1000; ++i) {
        co_await asiox::sleepFor(asiox::Context::background(co_await asio::this_coro::executor), 1ms);
        o.stream->setReadDeadline(asiox::Clock::now() - 1s);
        auto [ec, n] = co_await o.stream->async_read_some(asio::buffer(buf), use_nothrow);
        if (!ec) {
            EXPECT_EQ(n, 4u) << "buffered data wins over a past deadline";
            break;
        }
    }

    // A deadline cleared before it passes never fires.
    o.stream->setReadDeadline(asiox::Clock::now() + 20ms);
    o.stream->setReadDeadline(asiox::noDeadline);
    auto* peer = o.c.peer.get();
    const auto id = o.stream->id();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, sendLater(peer, id), asiox::Rethrow{});
    auto [ec2, n2] = co_await o.stream->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 2u);
    o.c.pair->close();
}

TEST(Stream, ReadDeadlinesPastSetAndCleared) { testing::runCoro(readDeadlines); }

}  // namespace
}  // namespace vantu::mux
