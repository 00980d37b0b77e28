/*
 * Exercises single mux streams against a scripted test peer that reads and sends raw frames, so
 * both sides of the protocol can be checked. A scenario is a coroutine that connects a pair, opens
 * one or more streams, drives them and compares results and frames, and a TEST hands it to
 * runCoro. Framing, flow-control windows, credit, FIN and RST, local close, deadlines, buffer
 * lending and the coroutine read and write forms are covered. Where a result depends on frames
 * having arrived, settle puts a PING behind them and waits for the PONG. Scenarios close their
 * pair at the end.
 */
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

#include <map>
#include <optional>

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

// Member order matters: members are destroyed in reverse order, so stream goes away before the
// pair and peer held in c.
struct Opened {
    test::Connected c;
    std::unique_ptr<Stream> stream;
};

// Opens one stream and reads frames on the peer side until the SYN turns up. Checking its id here
// means later steps can address frames to stream->id() and know both sides mean the same stream.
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
    // Sized construction followed by assignments avoids an initializer list. The remaining frame
    // field keeps the value the default constructor gives it.
    std::vector<OwnedFrame> v(1);
    v[0].id = id;
    v[0].type = type;
    v[0].payload = std::move(payload);
    return v;
}

asio::awaitable<void> writesAreCutIntoFrames() {
    auto o = co_await openOne();
    const Bytes data(40000, 7);
    // The window is still untouched, so one call takes all 40000 bytes; the caller sees a single
    // count however many frames go out.
    auto [ec, n] = co_await o.stream->async_write_some(asio::buffer(data), use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 40000u);
    std::vector<std::size_t> sizes;
    // Exactly three DATA frames are awaited, because 40000 = 16384 + 16384 + 7232. Cutting into
    // smaller frames would show up as wrong sizes in the first three.
    while (sizes.size() < 3) {
        auto f = co_await o.c.peer->readUntil(proto::FrameDATA);
        sizes.push_back(f.payload.size());
    }
    const std::vector<std::size_t> want = {16384, 16384, 7232};
    EXPECT_EQ(sizes, want);
    o.c.pair->close();
}

TEST(Stream, AWriteIsCutIntoFramesOfAtMost16KiB) {
    testing::runCoro(writesAreCutIntoFrames);
}

// Adds up DATA payloads until at least want bytes have come. The sum may pass want when the last
// frame is too large, so the caller can compare for equality and notice an overshoot inside that
// frame.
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
    // One byte more than the window: everything but the last byte can go out, and that byte keeps
    // the write waiting until the deadline.
    const Bytes data(proto::InitialStreamWindow + 1, 1);
    // The deadline is what ends the write, since the peer grants no credit in this phase.
    o.stream->setWriteDeadline(asiox::Clock::now() + 200ms);
    auto [ec, n] = co_await o.stream->async_write_some(asio::buffer(data), use_nothrow);
    EXPECT_EQ(ec, Error::errTimeout);
    EXPECT_TRUE(asiox::isTimeout(ec)) << "the stream's deadline error reports a timeout";
    // A write that times out still reports the bytes it got through, so error and count must be
    // read together; a caller that resends everything would duplicate data.
    EXPECT_EQ(n, proto::InitialStreamWindow);
    EXPECT_EQ(o.stream->sendWindow(), 0);
    const std::size_t sent = co_await drainData(o.c.peer.get(), proto::InitialStreamWindow);
    EXPECT_EQ(sent, proto::InitialStreamWindow) << "the server got the window's worth, no more";

    // Credit of 0 wakes the writer, which finds no window and waits again.
    o.stream->setWriteDeadline(asiox::Clock::now() + 50ms);
    // A WND payload is a four-byte count, here zero. The window stays at 0, so the one-byte write
    // below must time out with nothing sent.
    const Bytes zeroCredit(4, 0);
    co_await o.c.peer->send(single(o.stream->id(), proto::FrameWND, zeroCredit));
    auto [ec2, n2] = co_await o.stream->async_write_some(asio::buffer(data.data(), 1), use_nothrow);
    EXPECT_EQ(ec2, Error::errTimeout);
    EXPECT_EQ(n2, 0u);

    // Real credit lets it go on.
    o.stream->setWriteDeadline(asiox::noDeadline);
    // Big-endian 0x00004000 is 16384 bytes of credit, more than enough for the 100 bytes written
    // next.
    const Bytes credit = {0, 0, 0x40, 0};
    co_await o.c.peer->send(single(o.stream->id(), proto::FrameWND, credit));
    auto [ec3, n3] =
        co_await o.stream->async_write_some(asio::buffer(data.data(), 100), use_nothrow);
    EXPECT_FALSE(ec3);
    EXPECT_EQ(n3, 100u);
    o.c.pair->close();
}

TEST(Stream, WriterStopsAtTheWindowAndResumesOnCredit) {
    testing::runCoro(writerStopsAtTheWindow);
}

asio::awaitable<void> creditAfterHalfAWindow() {
    auto o = co_await openOne();
    const std::size_t total = creditThreshold;
    // Sends full frames until at least the threshold is covered, so the read below can be filled
    // completely.
    for (std::size_t sent = 0; sent < total; sent += proto::MaxFramePayload) {
        co_await o.c.peer->send(
            single(o.stream->id(), proto::FrameDATA, Bytes(proto::MaxFramePayload, 3)));
    }
    Bytes buf(total);
    // async_read repeats async_read_some until buf is full. Credit is counted over bytes the
    // application has read, so the whole threshold has to be consumed before the WND can be
    // expected.
    auto [ec, n] = co_await asio::async_read(*o.stream, asio::buffer(buf), use_nothrow);
    EXPECT_FALSE(ec);
    auto wnd = co_await o.c.peer->readUntil(proto::FrameWND);
    EXPECT_EQ(wnd.id, o.stream->id());
    // 0x00080000 is 524288, or 512 * 1024: the credit covers everything read, in one frame.
    const Bytes want = {0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(wnd.payload, want);
    o.c.pair->close();
}

TEST(Stream, CreditGoesBackAfter512KiBRead) {
    testing::runCoro(creditAfterHalfAWindow);
}

asio::awaitable<void> readsAndEnds() {
    auto o = co_await openOne();
    const auto id = o.stream->id();
    Bytes hundred(100);
    // Different byte values let the comparison below catch pieces that are repeated, skipped or
    // out of order.
    for (std::size_t i = 0; i < hundred.size(); ++i) {
        hundred[i] = static_cast<std::uint8_t>(i);
    }
    // Data, FIN and the late data travel in one send, so the order in which the stream sees them
    // is fixed.
    std::vector<OwnedFrame> frames;
    frames.push_back({id, proto::FrameDATA, 0, hundred});
    frames.push_back({id, proto::FrameFIN, 0, {}});
    frames.push_back({id, proto::FrameDATA, 0, Bytes(5, 9)});  // after FIN: dropped
    co_await o.c.peer->send(std::move(frames));
    Bytes got;
    // Ten reads of ten bytes empty the single 100-byte chunk. A read smaller than the chunk must
    // leave the rest in place for the next one.
    for (int i = 0; i < 10; ++i) {
        Bytes ten(10);
        auto [ec, n] = co_await o.stream->async_read_some(asio::buffer(ten), use_nothrow);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 10u);
        got.insert(got.end(), ten.begin(), ten.begin() + n);
    }
    EXPECT_EQ(got, hundred);
    Bytes more(10);
    // End of file here proves two things: buffered data was delivered before the FIN took effect,
    // and the five bytes behind the FIN were not queued.
    auto [ec, n] = co_await o.stream->async_read_some(asio::buffer(more), use_nothrow);
    EXPECT_EQ(ec, asio::error::eof);
    // Writes still go after the server ended its direction.
    auto [wec, wn] = co_await o.stream->async_write_some(asio::buffer(more), use_nothrow);
    EXPECT_FALSE(wec);
    o.c.pair->close();
}

TEST(Stream, ReadsDrainOneChunkAtATimeThenEndAfterFIN) {
    testing::runCoro(readsAndEnds);
}

asio::awaitable<void> resetAndLocalClose() {
    auto c = co_await test::connectPair();
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    // Two streams on one pair keep the cases apart: a is reset by the peer, b is closed locally.
    auto a = (co_await c.pair->openStream(ctx, target())).value();
    auto b = (co_await c.pair->openStream(ctx, target())).value();
    std::vector<OwnedFrame> frames;
    frames.push_back({a->id(), proto::FrameDATA, 0, Bytes(3, 1)});
    frames.push_back({a->id(), proto::FrameRST, 0, {}});
    co_await c.peer->send(std::move(frames));
    Bytes buf(10);
    // This read may start before the frames arrive and then waits for them. The buffer has room
    // for ten bytes but only the three sent before the RST come back.
    auto [ec1, n1] = co_await a->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(n1, 3u) << "buffered data comes first";
    auto [ec2, n2] = co_await a->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec2, Error::errReset);
    // The previous read already reported the reset, so the RST has been handled by now. Reads
    // report errReset while writes report errClosed.
    auto [ec3, n3] = co_await a->async_write_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec3, Error::errClosed);

    EXPECT_FALSE(b->close());
    EXPECT_FALSE(b->close()) << "a second close does nothing";
    // The id check also shows that a, which was reset, did not send a FIN ahead of this one.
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

// Runs beside a waiting read and delivers two bytes after 40 ms. The peer pointer is borrowed, so
// the caller must keep the peer alive until the send is done.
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
        // The sleep lets the pair's own coroutines run and take in the frame. Until that happens,
        // each try below times out and the loop goes round again; once the chunk is buffered, the
        // same expired deadline no longer matters.
        co_await asiox::sleepFor(asiox::Context::background(co_await asio::this_coro::executor),
                                 1ms);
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

TEST(Stream, ReadDeadlinesPastSetAndCleared) {
    testing::runCoro(readDeadlines);
}

// Sets a deadline on a stream from outside the wait, after the wait has begun.
asio::awaitable<void> setDeadlineLater(Stream* s, bool read) {
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    co_await asiox::sleepFor(ctx, 30ms);
    if (read) {
        s->setReadDeadline(asiox::Clock::now() + 20ms);
    } else {
        s->setWriteDeadline(asiox::Clock::now() + 20ms);
    }
}

// A deadline set while a read or write already waits ends that wait: a read waiting for
// data, a write waiting for window. The first deadline a stream ever gets is such a case.
asio::awaitable<void> deadlinesSetDuringAWait() {
    auto o = co_await openOne();
    auto ex = co_await asio::this_coro::executor;
    Bytes buf(10);
    // No deadline has been set on this stream yet, so the read begins an unlimited wait, and the
    // later call has to reach a wait already in progress.
    asio::co_spawn(ex, setDeadlineLater(o.stream.get(), true), asiox::Rethrow{});
    auto [rec, rn] = co_await o.stream->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(rec, Error::errTimeout) << "a read that waited without a deadline";

    // Moved later while waiting: the wait goes on until the new time.
    o.stream->setReadDeadline(asiox::Clock::now() + 20ms);
    o.stream->setReadDeadline(asiox::noDeadline);
    asio::co_spawn(ex, setDeadlineLater(o.stream.get(), true), asiox::Rethrow{});
    const auto before = asiox::Clock::now();
    auto [rec2, rn2] = co_await o.stream->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(rec2, Error::errTimeout) << "a read whose deadline was cleared, then set again";
    // The new deadline falls about 50 ms after the start, and 40 ms leaves some slack. A leftover
    // of the cleared 20 ms deadline would end the read too early and fail this check.
    EXPECT_GE(asiox::Clock::now() - before, 40ms);

    // Uses up the window exactly, so the next write has to wait for credit that never comes. The
    // read deadline has passed by now, yet this write succeeds: the two directions keep separate
    // deadlines.
    const Bytes window(proto::InitialStreamWindow, 1);
    auto [wec, wn] = co_await o.stream->async_write_some(asio::buffer(window), use_nothrow);
    EXPECT_FALSE(wec);
    asio::co_spawn(ex, setDeadlineLater(o.stream.get(), false), asiox::Rethrow{});
    auto [wec2, wn2] = co_await o.stream->async_write_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(wec2, Error::errTimeout) << "a write waiting for window";
    EXPECT_EQ(wn2, 0u);
    o.c.pair->close();
}

TEST(Stream, ADeadlineSetWhileAReadOrWriteWaitsEndsTheWait) {
    testing::runCoro(deadlinesSetDuringAWait);
}

// --- lending, readSome/writeSome and recycled chunk buffers ---

std::vector<OwnedFrame> dataFrames(std::uint64_t id, const std::vector<Bytes>& chunks) {
    std::vector<OwnedFrame> v;
    for (const auto& c : chunks) {
        // The chunk is copied into the frame, so the caller's list stays intact for later
        // comparison. One chunk becomes one DATA frame.
        v.push_back(OwnedFrame{id, proto::FrameDATA, 0, c});
    }
    return v;
}

// Returns once the pair has dispatched everything the peer sent before: the PONG to a PING
// sent last comes after it.
asio::awaitable<void> settle(test::Peer* peer) {
    // The PING uses id 0 rather than a stream's id. Its eight payload bytes must come back
    // unchanged in the PONG.
    co_await peer->send(single(0, proto::FramePING, Bytes(8, 0x5A)));
    auto pong = co_await peer->readUntil(proto::FramePONG);
    EXPECT_EQ(pong.payload, Bytes(8, 0x5A));
}

// Copies the pieces in order into one buffer. The copy no longer depends on the lent memory, which
// must not be read after it is given back.
Bytes joined(const asiox::ConstBuffers& view) {
    Bytes out;
    for (const auto& piece : view) {
        const auto* p = static_cast<const std::uint8_t*>(piece.data());
        out.insert(out.end(), p, p + piece.size());
    }
    return out;
}

bool anyEmpty(const asiox::ConstBuffers& view) {
    for (const auto& piece : view) {
        if (piece.size() == 0) {
            return true;
        }
    }
    return false;
}

// Half-open range [from, to); the caller must keep from <= to <= all.size(), as the iterators are
// not checked.
Bytes slice(const Bytes& all, std::size_t from, std::size_t to) {
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from),
                 all.begin() + static_cast<std::ptrdiff_t>(to));
}

// A read consumes what it returns. A lend leaves the position where it was, so a second lend
// starts at the same byte, and only giveBack moves it forward.
enum class Op { read, lend, giveBack };

// One step on a stream holding ten chunks; [from, to) are positions in all the bytes sent.
struct LendStep {
    std::string name;
    Op op;
    std::size_t size;  // read buffer, lend limit or bytes given back
    // Position before the step, used as the start of the expected bytes. Rows for giveBack leave
    // both positions at 0; their effect shows in the from of the next read or lend, as in 300 +
    // 1200 = 1500.
    std::size_t from = 0;
    std::size_t to = 0;
    // Compared for lend rows only. Lending from 300 without a tight limit gives 300 to 1000 plus
    // the next seven chunks, which is eight pieces ending at 10800.
    std::size_t pieces = 0;
};

// Chunk boundaries: 0 1000 2100 3300 4600 6000 7500 9100 10800 12600 14500.
const std::vector<LendStep> lendSteps = {
    {"read inside the first chunk", Op::read, 300, 0, 300, 0},
    {"lend stops at eight pieces", Op::lend, 1 << 20, 300, 10800, 8},
    {"lend again from the same place, cut by the limit", Op::lend, 1500, 300, 1800, 2},
    {"give back part of the second piece", Op::giveBack, 1200},
    {"a read goes on where the given back bytes end", Op::read, 100, 1500, 1600, 0},
    {"lend from inside a chunk", Op::lend, 1 << 20, 1600, 12600, 8},
    {"a limit at a chunk's end adds no empty piece", Op::lend, 500, 1600, 2100, 1},
    {"give back up to a chunk boundary", Op::giveBack, 500},
    {"a limit of one byte", Op::lend, 1, 2100, 2101, 1},
    {"lend the rest", Op::lend, 1 << 20, 2100, 14500, 8},
    {"give back all but the last chunk", Op::giveBack, 10500},
    {"a read takes the last chunk", Op::read, 1 << 20, 12600, 14500, 0},
};

asio::awaitable<void> lendHandsOutBufferedChunks() {
    auto o = co_await openOne();
    std::vector<Bytes> chunks;
    Bytes all;
    for (std::size_t i = 0; i < 10; ++i) {
        // Sizes run from 1000 to 1900 in steps of 100, which gives the boundaries listed above and
        // 14500 bytes in total.
        Bytes c(1000 + 100 * i);
        for (std::size_t k = 0; k < c.size(); ++k) {
            // The value depends on the position in the whole stream, and all.size() stays at the
            // chunk's start during this loop. The extra division breaks the 256-byte period:
            // position 0 gives 0 while position 256 gives 1, so a view shifted by 256 bytes is
            // noticed.
            c[k] = static_cast<std::uint8_t>(all.size() + k + (all.size() + k) / 255);
        }
        all.insert(all.end(), c.begin(), c.end());
        chunks.push_back(std::move(c));
    }
    co_await o.c.peer->send(dataFrames(o.stream->id(), chunks));
    // All ten chunks must be buffered before the first step, because a lend hands out what is
    // there and the piece counts would otherwise depend on timing.
    co_await settle(o.c.peer.get());
    EXPECT_NE(o.stream->lender(), nullptr);

    for (const auto& step : lendSteps) {
        if (step.op == Op::read) {
            Bytes buf(step.size);
            auto [ec, n] = co_await o.stream->readSome(asio::buffer(buf));
            EXPECT_FALSE(ec) << step.name;
            buf.resize(n);
            EXPECT_EQ(n, step.to - step.from) << step.name;
            // The end is capped by n, so a short read compares against a slice of the same length,
            // and the count check above reports the difference.
            EXPECT_TRUE(buf == slice(all, step.from, std::min(step.to, step.from + n)))
                << step.name;
        } else if (step.op == Op::lend) {
            asiox::ConstBuffers view;
            const error_code ec = co_await o.stream->lend(view, step.size);
            EXPECT_FALSE(ec) << step.name;
            EXPECT_EQ(view.count, step.pieces) << step.name;
            EXPECT_FALSE(anyEmpty(view)) << step.name;
            EXPECT_EQ(view.size(), step.to - step.from) << step.name;
            EXPECT_TRUE(
                joined(view) ==
                slice(all, step.from, step.from + std::min(view.size(), all.size() - step.from)))
                << step.name;
        } else {
            // Always at most what the preceding lend handed out, for example 1200 of 1500 lent
            // bytes. The rest stays buffered and is delivered again.
            co_await o.stream->giveBack(step.size);
        }
    }

    // Nothing buffered and a passed deadline: the lend fails at once.
    o.stream->setReadDeadline(asiox::Clock::now() - 1s);
    asiox::ConstBuffers view;
    const error_code ec = co_await o.stream->lend(view, 1 << 20);
    EXPECT_EQ(ec, Error::errTimeout);
    EXPECT_EQ(ec.message(), "mux: i/o timeout");
    EXPECT_EQ(view.count, 0u);
    o.c.pair->close();
}

TEST(Stream, LendHandsOutBufferedChunksInOrderWithinTheLimitAndEightPieces) {
    testing::runCoro(lendHandsOutBufferedChunks);
}

// data is taken by value, so the coroutine owns it; the caller's temporary is gone by the time the
// sleep ends.
asio::awaitable<void> sendLaterChunk(test::Peer* peer, std::uint64_t id, Bytes data) {
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    co_await asiox::sleepFor(ctx, 20ms);
    co_await peer->send(single(id, proto::FrameDATA, std::move(data)));
}

// A lend with nothing buffered waits for data like a read does.
asio::awaitable<void> lendWaitsForData() {
    auto o = co_await openOne();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, sendLaterChunk(o.c.peer.get(), o.stream->id(), Bytes(7, 0x21)),
                   asiox::Rethrow{});
    // Only an upper bound on the wait: the chunk is sent after about 20 ms.
    o.stream->setReadDeadline(asiox::Clock::now() + 5s);
    asiox::ConstBuffers view;
    const error_code ec = co_await o.stream->lend(view, 1 << 20);
    EXPECT_FALSE(ec);
    EXPECT_EQ(joined(view), Bytes(7, 0x21));
    co_await o.stream->giveBack(7);
    o.c.pair->close();
}

TEST(Stream, LendWithNothingBufferedWaitsForData) {
    testing::runCoro(lendWaitsForData);
}

// Credit for lent bytes goes back when they are given back: 512 KiB given back in uneven
// parts queue exactly one WND carrying 512 KiB.
asio::awaitable<void> creditForGivenBackBytes() {
    auto o = co_await openOne();
    const std::size_t total = creditThreshold;
    for (std::size_t sent = 0; sent < total; sent += proto::MaxFramePayload) {
        co_await o.c.peer->send(
            single(o.stream->id(), proto::FrameDATA, Bytes(proto::MaxFramePayload, 3)));
    }
    o.stream->setReadDeadline(asiox::Clock::now() + 5s);
    std::size_t given = 0;
    while (given < total) {
        asiox::ConstBuffers view;
        const error_code ec =
            co_await o.stream->lend(view, std::min<std::size_t>(70000, total - given));
        EXPECT_FALSE(ec);
        if (ec) {
            break;
        }
        // Give back a part of the view at a time: less than a chunk, then the rest.
        const std::size_t n = view.size();
        // For a view of 1000 bytes or less, first is the whole view and the second call gives back
        // 0 bytes.
        const std::size_t first = std::min<std::size_t>(n, 1000);
        co_await o.stream->giveBack(first);
        co_await o.stream->giveBack(n - first);
        given += n;
    }
    EXPECT_EQ(given, total);

    // Everything the client queued before the PONG is in front of it.
    co_await o.c.peer->send(single(0, proto::FramePING, Bytes(8, 1)));
    std::vector<Bytes> credits;
    bool pong = false;
    for (int i = 0; i < 1000 && !pong; ++i) {
        // Whole records are read so that each WND on the way to the PONG is collected. Credit sent
        // per giveBack call would appear here as several small frames.
        auto frames = co_await o.c.peer->readRecord();
        for (const auto& f : frames) {
            if (f.type == proto::FrameWND) {
                EXPECT_EQ(f.id, o.stream->id());
                credits.push_back(f.payload);
            }
            pong = pong || f.type == proto::FramePONG;
        }
    }
    EXPECT_TRUE(pong);
    const Bytes want = {0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(credits.size(), 1u);
    if (credits.size() == 1) {
        EXPECT_EQ(credits[0], want);
    }
    o.c.pair->close();
}

TEST(Stream, GivingBack512KiBQueuesOneWND) {
    testing::runCoro(creditForGivenBackBytes);
}

// How the input ends, and what a lend reports once the buffered data is given back.
struct LendEnd {
    std::string name;
    // Empty in the cases where the end comes from this side, through closeStream or closePair.
    std::optional<proto::FrameType> frame;  // sent by the server after the data
    bool closeStream = false;
    bool closePair = false;
    // Expected from each lend after the buffered bytes are gone.
    error_code want;
};

asio::awaitable<void> lendAfterTheEnd() {
    const std::vector<LendEnd> cases = {
        {"FIN", proto::FrameFIN, false, false, asio::error::eof},
        {"RST", proto::FrameRST, false, false, Error::errReset},
        {"local close", std::nullopt, true, false, asio::error::eof},
        {"pair closed", std::nullopt, false, true, Error::errClosed},
    };
    for (const auto& c : cases) {
        auto o = co_await openOne();
        const auto id = o.stream->id();
        std::vector<OwnedFrame> frames;
        frames.push_back({id, proto::FrameDATA, 0, Bytes(3, 1)});
        frames.push_back({id, proto::FrameDATA, 0, Bytes(2, 2)});
        if (c.frame) {
            frames.push_back({id, *c.frame, 0, {}});
        }
        co_await o.c.peer->send(std::move(frames));
        // Makes sure both chunks, and the FIN or RST if there is one, have been handled before the
        // local close or the first lend; otherwise the view could hold one piece instead of two.
        co_await settle(o.c.peer.get());
        if (c.closeStream) {
            o.stream->close();
        }
        if (c.closePair) {
            o.c.pair->close();
        }
        // Keeps a lend that wrongly waits for more input from blocking the test for good.
        o.stream->setReadDeadline(asiox::Clock::now() + 5s);
        asiox::ConstBuffers view;
        const error_code ec = co_await o.stream->lend(view, 1 << 20);
        EXPECT_FALSE(ec) << c.name << ": buffered data comes first";
        EXPECT_EQ(view.count, 2u) << c.name;
        Bytes want = {1, 1, 1, 2, 2};
        EXPECT_EQ(joined(view), want) << c.name;
        co_await o.stream->giveBack(view.size());
        // Asked twice because the end must stay in place: reporting it once must not turn the next
        // lend into a wait.
        for (int i = 0; i < 2; ++i) {
            asiox::ConstBuffers after;
            const error_code end = co_await o.stream->lend(after, 1 << 20);
            EXPECT_EQ(end, c.want) << c.name;
            EXPECT_EQ(after.count, 0u) << c.name;
        }
        o.c.pair->close();
        // Waits for the closed pair to finish before the next case connects a new one.
        co_await o.c.pair->wait();
    }
}

TEST(Stream, LendReturnsBufferedDataThenHowTheInputEnded) {
    testing::runCoro(lendAfterTheEnd);
}

// Chunk buffers are recycled: whatever a buffer held before, a chunk read back is exactly
// the chunk that arrived, also when a short chunk follows full ones.
struct Round {
    // One DATA frame is sent per entry, so an entry may not exceed MaxFramePayload. Rounds that
    // lend need at most eight entries, since one view holds no more pieces.
    std::vector<std::size_t> sizes;
    bool lend;
};

std::uint8_t roundByte(std::size_t round, std::size_t i) {
    // Rounds differ by 37 at the same index, so a byte left over from an earlier round is noticed:
    // index 0 gives 1 in round 0 and 38 in round 1. Adding i / 256 shifts the pattern from one
    // 256-byte block to the next.
    return static_cast<std::uint8_t>(round * 37 + 1 + i * 11 + i / 256);
}

asio::awaitable<void> recycledChunksHoldNewData() {
    const std::size_t full = proto::MaxFramePayload;
    const std::vector<Round> rounds = {
        {{full, full, full, full}, false}, {{full, full, full, full}, false},
        {{100, full, 5, full - 1}, false}, {{full, full, full}, true},
        {{full, 7, full}, true},           {{1, full, 300}, false},
    };
    auto o = co_await openOne();
    o.stream->setReadDeadline(asiox::Clock::now() + 5s);
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        std::vector<Bytes> sent;
        for (std::size_t size : rounds[r].sizes) {
            Bytes c(size);
            for (std::size_t i = 0; i < size; ++i) {
                c[i] = roundByte(r, i);
            }
            // The copy is kept for comparison before c is moved into the frame.
            sent.push_back(c);
            co_await o.c.peer->send(single(o.stream->id(), proto::FrameDATA, std::move(c)));
        }
        // Everything from this round is buffered before it is read back, so a lend sees all its
        // chunks in one view.
        co_await settle(o.c.peer.get());
        if (rounds[r].lend) {
            asiox::ConstBuffers view;
            const error_code ec = co_await o.stream->lend(view, 1 << 20);
            EXPECT_FALSE(ec);
            EXPECT_EQ(view.count, sent.size()) << "round " << r;
            for (std::size_t k = 0; k < view.count && k < sent.size(); ++k) {
                const auto* p = static_cast<const std::uint8_t*>(view.items[k].data());
                EXPECT_TRUE(Bytes(p, p + view.items[k].size()) == sent[k])
                    << "round " << r << " chunk " << k;
            }
            // Gives back the entire view, so the next round starts with nothing buffered.
            co_await o.stream->giveBack(view.size());
        } else {
            for (std::size_t k = 0; k < sent.size(); ++k) {
                // One read returns one chunk at most: a larger buffer shows the chunk's size.
                Bytes buf(full + 100);
                auto [ec, n] = co_await o.stream->readSome(asio::buffer(buf));
                EXPECT_FALSE(ec);
                buf.resize(n);
                EXPECT_EQ(n, sent[k].size()) << "round " << r << " chunk " << k;
                EXPECT_TRUE(buf == sent[k]) << "round " << r << " chunk " << k;
            }
        }
    }
    o.c.pair->close();
}

TEST(Stream, RecycledChunkBuffersNeverShowStaleData) {
    testing::runCoro(recycledChunksHoldNewData);
}

// readSome and writeSome give what async_read_some and async_write_some give, step by step,
// on two streams of one pair fed the same way.
enum class Act { feed, read, write, readPastDeadline, writePastDeadline, clearDeadlines, close };

// size is the buffer length, the bytes to write or the bytes fed to each stream. For feed rows ec
// and n are not compared.
struct FormStep {
    std::string name;
    Act act;
    std::size_t size;
    error_code ec;
    std::size_t n;
};

// Plain ifs, no switch: g++ 12 mis-resumes coroutines suspended inside switch cases.
asio::awaitable<asiox::IoResult> perform(Stream& s, const FormStep& step, bool coroutine,
                                         const Bytes& payload) {
    asiox::IoResult r{error_code{}, 0};
    if (step.act == Act::clearDeadlines) {
        // Clears both directions at once; the past-deadline steps set only their own.
        s.setDeadline(asiox::noDeadline);
        co_return r;
    }
    if (step.act == Act::close) {
        s.close();
        co_return r;
    }
    if (step.act == Act::readPastDeadline) {
        s.setReadDeadline(asiox::Clock::now() - 1s);
    }
    if (step.act == Act::writePastDeadline) {
        s.setWriteDeadline(asiox::Clock::now() - 1s);
    }
    const bool reading = step.act == Act::read || step.act == Act::readPastDeadline;
    Bytes buf(step.size);
    // Three pieces, an empty one in the middle; a size of 0 writes no piece at all.
    asiox::ConstBuffers pieces;
    if (!reading && step.size > 0) {
        // The middle piece must add no bytes and must not end the write early. A write needs a
        // size of 0 or at least 2, as size - 2 would wrap around for 1, and payload must hold at
        // least size bytes.
        pieces = asiox::ConstBuffers::of(asio::buffer(payload.data(), 2),
                                         asio::buffer(payload.data() + 2, 0),
                                         asio::buffer(payload.data() + 2, step.size - 2));
    }
    if (reading && coroutine) {
        r = co_await s.readSome(asio::buffer(buf));
    } else if (reading) {
        r = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    } else if (coroutine) {
        r = co_await s.writeSome(pieces);
    } else {
        r = co_await s.async_write_some(pieces, use_nothrow);
    }
    co_return r;
}

asio::awaitable<void> coroutineFormsMatchAsyncForms() {
    // The rows build on each other. A 5-byte chunk is read as 3 and then 2, the second time with
    // the read deadline still expired. Both deadlines are cleared before the large write and the
    // close, so the last results come from closing, not from a timeout.
    const std::vector<FormStep> steps = {
        {"read of nothing", Act::read, 0, {}, 0},
        {"past deadline, nothing buffered", Act::readPastDeadline, 8, Error::errTimeout, 0},
        {"past deadline, data buffered", Act::feed, 5, {}, 0},
        {"buffered data wins over the deadline", Act::readPastDeadline, 3, {}, 3},
        {"the rest of the chunk", Act::read, 10, {}, 2},
        {"write of nothing", Act::write, 0, {}, 0},
        {"write past the deadline", Act::writePastDeadline, 100, Error::errTimeout, 0},
        {"clear the deadlines", Act::clearDeadlines, 0, {}, 0},
        {"gathered write of several frames", Act::write, 40000, {}, 40000},
        {"close", Act::close, 0, {}, 0},
        {"read after close", Act::read, 8, asio::error::eof, 0},
        {"write after close", Act::write, 10, Error::errClosed, 0},
    };
    auto c = co_await test::connectPair();
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto a = (co_await c.pair->openStream(ctx, target())).value();
    auto b = (co_await c.pair->openStream(ctx, target())).value();
    Bytes payload(40000);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The division shifts each 256-byte block by one, so swapped or repeated blocks differ:
        // index 0 gives 0 and index 256 gives 1.
        payload[i] = static_cast<std::uint8_t>(i * 3 + i / 256);
    }
    for (const auto& step : steps) {
        if (step.act == Act::feed) {
            std::vector<OwnedFrame> frames;
            frames.push_back({a->id(), proto::FrameDATA, 0, Bytes(step.size, 4)});
            frames.push_back({b->id(), proto::FrameDATA, 0, Bytes(step.size, 4)});
            co_await c.peer->send(std::move(frames));
            // Both streams must have their chunk before the next step, whose deadline is already
            // past and would otherwise end in a timeout.
            co_await settle(c.peer.get());
            continue;
        }
        auto [aec, an] = co_await perform(*a, step, true, payload);
        auto [bec, bn] = co_await perform(*b, step, false, payload);
        EXPECT_EQ(aec, step.ec) << "readSome/writeSome: " << step.name;
        EXPECT_EQ(an, step.n) << "readSome/writeSome: " << step.name;
        EXPECT_EQ(bec, step.ec) << "async forms: " << step.name;
        EXPECT_EQ(bn, step.n) << "async forms: " << step.name;
    }

    // Both streams' gathered writes reached the server intact.
    std::map<std::uint64_t, Bytes> got;
    // Frames of the two streams may arrive mixed, so they are sorted by id. Operator[] creates an
    // empty entry on first use, which makes the size checks work before any data has come. The
    // count limits the loop to 1000 frames.
    for (int i = 0;
         i < 1000 && (got[a->id()].size() < payload.size() || got[b->id()].size() < payload.size());
         ++i) {
        auto f = co_await c.peer->readUntil(proto::FrameDATA);
        got[f.id].insert(got[f.id].end(), f.payload.begin(), f.payload.end());
    }
    // Equality also shows that the write which timed out sent none of its 100 bytes, as they would
    // stand in front of the payload.
    EXPECT_TRUE(got[a->id()] == payload);
    EXPECT_TRUE(got[b->id()] == payload);
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Stream, ReadSomeAndWriteSomeGiveWhatTheAsyncFormsGive) {
    testing::runCoro(coroutineFormsMatchAsyncForms);
}

}  // namespace
}  // namespace vantu::mux
