// Streams that open and end while other streams keep a pair's up leg saturated.

#include "asiox/sleep.hpp"
#include "diag/memory_sink.hpp"
#include "mux/errors.hpp"
#include "mux/pair.hpp"
#include "mux/stream.hpp"
#include "peer.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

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

std::vector<OwnedFrame> single(std::uint64_t id, proto::FrameType type, Bytes payload) {
    std::vector<OwnedFrame> v(1);
    v[0].id = id;
    v[0].type = type;
    v[0].payload = std::move(payload);
    return v;
}

// Writes whole frames until told to stop or the stream fails.
asio::awaitable<void> keepWriting(Stream* s, const bool* stop, int* finished) {
    const Bytes chunk(proto::MaxFramePayload, 0x33);
    for (int i = 0; i < 1000000 && !*stop; ++i) {
        auto [ec, n] = co_await s->async_write_some(asio::buffer(chunk), use_nothrow);
        if (ec) {
            break;
        }
    }
    ++*finished;
}

constexpr int busyStreams = 4;

// A pair whose up leg several streams keep full while the server reads one record per
// millisecond: the stream queue stays full, and every frame has to wait for room.
struct Saturated {
    std::shared_ptr<diag::MemorySink> sink = std::make_shared<diag::MemorySink>();
    test::Connected c;
    std::vector<std::unique_ptr<Stream>> busy;
    std::vector<std::unique_ptr<Stream>> late;  // open, but writing only once told to
    std::unique_ptr<Stream> quiet;              // opened before the others start writing
    bool stop = false;
    int writers = 0;
    int finished = 0;

    asio::awaitable<std::unique_ptr<Stream>> openWithCredit(const asiox::Context& ctx) {
        auto s = (co_await c.pair->openStream(ctx, target())).value();
        // Credit without end, so only the queue holds the writer back.
        const Bytes credit = {0x7f, 0, 0, 0};
        co_await c.peer->send(single(s->id(), proto::FrameWND, credit));
        co_return s;
    }

    void startWriting(asio::any_io_executor ex, const std::vector<std::unique_ptr<Stream>>& v) {
        for (const auto& s : v) {
            ++writers;
            asio::co_spawn(ex, keepWriting(s.get(), &stop, &finished), asiox::Rethrow{});
        }
    }

    asio::awaitable<void> start(int lateStreams = 0) {
        Timing timing;
        timing.finTimeout = 400ms;
        c = co_await test::connectPair(timing);
        c.pair->setLogger(diag::Logger::forSink(sink, "client", diag::Level::Debug));
        auto ex = co_await asio::this_coro::executor;
        auto ctx = asiox::Context::background(ex);
        quiet = (co_await c.pair->openStream(ctx, target())).value();
        for (int i = 0; i < busyStreams; ++i) {
            busy.push_back(co_await openWithCredit(ctx));
        }
        for (int i = 0; i < lateStreams; ++i) {
            late.push_back(co_await openWithCredit(ctx));
        }
        startWriting(ex, busy);
        // Let the writers fill the leg and the queue.
        for (int i = 0; i < 1000 && !test::PairInternals::streamQueueFull(*c.pair); ++i) {
            co_await asiox::sleepFor(ctx, 1ms);
        }
        EXPECT_TRUE(test::PairInternals::streamQueueFull(*c.pair));
    }

    // Reads the next record slowly; nothing once the pair has gone.
    asio::awaitable<std::vector<OwnedFrame>> readSlowly() {
        co_await asiox::sleepFor(asiox::Context::background(co_await asio::this_coro::executor),
                                 1ms);
        std::vector<OwnedFrame> out;
        auto record = co_await c.peer->reader->ReadRecord();
        if (!record) {
            co_return out;
        }
        std::span<const std::uint8_t> rest = *record;
        while (!rest.empty()) {
            auto parsed = proto::ParseFrame(rest).value();
            out.push_back(OwnedFrame{parsed.frame.StreamID, parsed.frame.Type, 0, {}});
            rest = parsed.rest;
        }
        co_return out;
    }

    asio::awaitable<void> finish() {
        stop = true;
        c.pair->close();
        auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
        for (int i = 0; i < 1000 && finished < writers; ++i) {
            co_await asiox::sleepFor(ctx, 1ms);
        }
        co_await c.pair->wait();
    }
};

// A stream that ends while the others keep writing gets its FIN out in turn, long before
// the FIN limit would close the pair. Streams that start writing after it ended queue behind
// the FIN: were newcomers served first, enough of them would keep it out for good.
asio::awaitable<void> finOfAQuietStreamGoesOutInTurn() {
    Saturated sat;
    co_await sat.start(3 * busyStreams);
    auto ex = co_await asio::this_coro::executor;
    const std::uint64_t quietID = sat.quiet->id();
    std::set<std::uint64_t> lateIDs;
    for (const auto& s : sat.late) {
        lateIDs.insert(s->id());
    }
    bool closed = false;
    bool finSeen = false;
    int lateBeforeFin = 0;
    int records = 0;
    for (; records < 3000 && !finSeen && sat.c.pair->Ready(); ++records) {
        // The FIN has to wait for room, behind the busy writers and ahead of the late ones.
        if (!closed && records >= 20 && test::PairInternals::streamQueueFull(*sat.c.pair)) {
            closed = true;
            sat.quiet->close();
            sat.startWriting(ex, sat.late);
        }
        const auto frames = co_await sat.readSlowly();
        for (const auto& f : frames) {
            finSeen = finSeen || (f.type == proto::FrameFIN && f.id == quietID);
            lateBeforeFin +=
                !finSeen && f.type == proto::FrameDATA && lateIDs.count(f.id) != 0 ? 1 : 0;
        }
    }
    EXPECT_TRUE(closed) << "the queue was never full";
    EXPECT_TRUE(finSeen) << "after " << records << " records";
    EXPECT_EQ(lateBeforeFin, 0) << "frames of streams that started writing after the FIN was "
                                   "queued went out before it";
    EXPECT_TRUE(sat.sink->events("pair_closed").empty())
        << "the pair closed: " << sat.sink->lines().front();
    co_await sat.finish();
}

TEST(SaturatedPair, AFinWaitsItsTurnAndIsNotStarvedByBusyStreams) {
    testing::runCoro(finOfAQuietStreamGoesOutInTurn);
}

asio::awaitable<void> setWriteDeadlineLater(Stream* s) {
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    co_await asiox::sleepFor(ctx, 30ms);
    s->setWriteDeadline(asiox::Clock::now() + 20ms);
}

// A write waiting for room on the full queue ends when a write deadline is set meanwhile,
// and the frame that never left gives its bytes back to the window.
asio::awaitable<void> deadlineEndsAWaitForRoom() {
    Saturated sat;
    co_await sat.start();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, setWriteDeadlineLater(sat.quiet.get()), asiox::Rethrow{});
    const Bytes data(100, 1);
    auto [ec, n] = co_await sat.quiet->async_write_some(asio::buffer(data), use_nothrow);
    EXPECT_EQ(ec, Error::errTimeout);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(sat.quiet->sendWindow(), proto::InitialStreamWindow);
    co_await sat.finish();
}

TEST(SaturatedPair, ADeadlineSetWhileAWriteWaitsForRoomEndsIt) {
    testing::runCoro(deadlineEndsAWaitForRoom);
}

asio::awaitable<void> openInto(Pair* pair, asiox::Context ctx, std::unique_ptr<Stream>* out) {
    *out = (co_await pair->openStream(ctx, target())).value();
}

// A stream whose SYN never went out (the caller gave up while it waited for room) is never
// followed by a FIN: the server would see a FIN for an id it never heard of.
asio::awaitable<void> abandonedOpenSendsNoFin() {
    Saturated sat;
    co_await sat.start();
    auto ex = co_await asio::this_coro::executor;
    auto ctx = asiox::Context::background(ex);
    auto impatient = ctx.withTimeout(20ms);
    auto refused = co_await sat.c.pair->openStream(impatient, target());
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refused.has_value() ? error_code() : refused.error(), impatient.err());
    // The next stream's SYN queues behind anything the abandoned one left behind; it waits
    // for room while the server reads.
    const std::uint64_t abandonedID = sat.busy.back()->id() + 1;
    std::unique_ptr<Stream> next;
    asio::co_spawn(ex, openInto(sat.c.pair.get(), ctx, &next), asiox::Rethrow{});
    // Read until the next stream's FIN, closed once its SYN is out: whatever was queued for
    // the abandoned id went into the queue before it.
    bool nextSeen = false;
    bool nextFinSeen = false;
    std::vector<int> strays;
    for (int records = 0; records < 3000 && !nextFinSeen && sat.c.pair->Ready(); ++records) {
        if (nextSeen && next) {
            next->close();
        }
        const auto frames = co_await sat.readSlowly();
        for (const auto& f : frames) {
            if (f.id == abandonedID) {
                strays.push_back(static_cast<int>(f.type));
            }
            nextSeen = nextSeen || (f.type == proto::FrameSYN && f.id == abandonedID + 1);
            nextFinSeen = nextFinSeen || (f.type == proto::FrameFIN && f.id == abandonedID + 1);
        }
    }
    EXPECT_TRUE(nextSeen);
    EXPECT_TRUE(nextFinSeen);
    EXPECT_TRUE(strays.empty()) << "frames for the abandoned id, first of type " << strays[0];
    EXPECT_TRUE(sat.sink->events("pair_closed").empty());
    co_await sat.finish();
}

TEST(SaturatedPair, AnOpenAbandonedBeforeItsSynWentOutSendsNothing) {
    testing::runCoro(abandonedOpenSendsNoFin);
}

}  // namespace
}  // namespace vantu::mux
