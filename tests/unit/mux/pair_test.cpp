/*
 * Tests the client side of a mux pair against a scripted peer that sends and reads raw frames. A
 * typical test connects a pair, installs a logger over a memory sink, sends frames, then checks
 * the logged close reason or waits for a PONG as proof that the pair still runs. Sinks see nothing
 * from before setLogger, so it comes ahead of the frames under test. The tests await the pair's
 * wait() before the connection leaves scope. Later tests break the up leg in mid-batch and check
 * how queued frames map to records.
 */
#include "mux/pair.hpp"

#include "asiox/layered_stream.hpp"
#include "diag/memory_sink.hpp"
#include "mux/errors.hpp"
#include "mux/stream.hpp"
#include "peer.hpp"
#include "secureconn/aead.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

namespace vantu::mux {
namespace {

using asiox::use_nothrow;
using test::Bytes;
using test::OwnedFrame;

proto::Addr target() {
    proto::Addr a;
    a.Type = proto::AddrIPv4;
    a.IP = proto::IPBytes(std::array<std::uint8_t, 4>{127, 0, 0, 1});
    a.Port = 9;
    return a;
}

// The sink is shared between the logger and the test, which reads the events back after the pair
// has closed.
struct Logged {
    std::shared_ptr<diag::MemorySink> sink = std::make_shared<diag::MemorySink>();
    diag::Logger logger = diag::Logger::forSink(sink, "client", diag::Level::Debug);
};

// Builds a one-frame record without a braced list, which must stay out of co_await
// expressions.
std::vector<OwnedFrame> single(std::uint64_t id, proto::FrameType type, Bytes payload) {
    std::vector<OwnedFrame> v(1);
    v[0].id = id;
    v[0].type = type;
    v[0].payload = std::move(payload);
    return v;
}

// Takes a whole frame, flags included; the overload above leaves the flags at their default, so
// table cases that set them need this one.
std::vector<OwnedFrame> single(OwnedFrame f) {
    std::vector<OwnedFrame> v;
    v.push_back(std::move(f));
    return v;
}

// Demands exactly one pair_closed event. Any other number comes back as text, for example
// "pair_closed logged 0 times", so the caller's comparison fails with the cause in its message and
// no missing event is indexed.
std::string closeReason(const diag::MemorySink& sink) {
    auto events = sink.events("pair_closed");
    if (events.size() != 1) {
        return "pair_closed logged " + std::to_string(events.size()) + " times";
    }
    return std::string(events[0].at("reason").as_string());
}

// Frames the client must refuse on an established pair.
const std::vector<std::pair<std::string, OwnedFrame>> violations = {
    {"SYN", {5, proto::FrameSYN, 0, {1, 127, 0, 0, 1, 0, 80}}},
    {"HELLO", {0, proto::FrameHELLO, 0, Bytes(22, 0)}},
    {"type 0", {1, static_cast<proto::FrameType>(0), 0, {}}},
    {"type 14", {1, static_cast<proto::FrameType>(14), 0, {}}},
    {"datagram frame without UDP", {1, proto::FrameUDPOpened, 0, {}}},
};

asio::awaitable<void> violationsClosePairs() {
    for (const auto& [name, frame] : violations) {
        Logged log;
        // A violation ends the pair, so each case needs a fresh one.
        auto c = co_await test::connectPair();
        c.pair->setLogger(log.logger);
        co_await c.peer->send(single(frame));
        co_await c.pair->Done().wait();
        EXPECT_EQ(closeReason(*log.sink), "protocol_violation") << name;
        co_await c.pair->wait();
    }
}

TEST(Pair, FramesTheClientNeverAcceptsCloseThePair) {
    testing::runCoro(violationsClosePairs, 10s);
}

// On a pair that agreed on datagrams: which datagram frames close it, and which are ignored.
struct UDPCase {
    std::string name;
    OwnedFrame frame;
    // True if the frame must end the pair as a protocol violation, false if the pair must go on
    // answering PINGs.
    bool closes;
};

// The test opens no association, so id 9 is unknown throughout. That alone is tolerated; the
// closing cases break the frame's direction or form. The last two address bytes are the port, high
// byte first: 0, 53 is port 53 and 0, 0 is the refused port 0.
const std::vector<UDPCase> udpCases = {
    {"datagram for an unknown association",
     {9, proto::FrameDatagram, 0, {1, 127, 0, 0, 1, 0, 53, 'x'}},
     false},
    {"close of an unknown association", {9, proto::FrameUDPClose, 0, {}}, false},
    {"acceptance of an unknown association", {9, proto::FrameUDPOpened, 0, {}}, false},
    {"the server opening an association", {9, proto::FrameUDPOpen, 0, {}}, true},
    {"datagram with flags 1", {9, proto::FrameDatagram, 1, {1, 127, 0, 0, 1, 0, 53}}, true},
    {"datagram on stream 0", {0, proto::FrameDatagram, 0, {1, 127, 0, 0, 1, 0, 53}}, true},
    {"datagram to port 0", {9, proto::FrameDatagram, 0, {1, 127, 0, 0, 1, 0, 0}}, true},
    {"datagram with a bad address", {9, proto::FrameDatagram, 0, {7, 1, 2}}, true},
    {"close with a payload", {9, proto::FrameUDPClose, 0, {1}}, true},
};

asio::awaitable<void> datagramFramesOnAUDPPair() {
    for (const auto& c : udpCases) {
        Logged log;
        auto conn = co_await test::connectPair(Timing{}, proto::CapUDP);
        EXPECT_EQ(conn.pair->caps(), proto::CapUDP);
        conn.pair->setLogger(log.logger);
        co_await conn.peer->send(single(c.frame));
        // A PING after it shows whether the pair is still there to answer.
        co_await conn.peer->send(single(0, proto::FramePING, Bytes(8, 1)));
        if (c.closes) {
            co_await conn.pair->Done().wait();
            EXPECT_EQ(closeReason(*log.sink), "protocol_violation") << c.name;
        } else {
            // The PING went out after the frame under test, so its PONG shows that the pair got
            // past that frame. Checking Ready() without this wait could pass before the frame had
            // even been read.
            auto pong = co_await conn.peer->readUntil(proto::FramePONG);
            EXPECT_TRUE(conn.pair->Ready()) << c.name;
            conn.pair->close();
        }
        co_await conn.pair->wait();
    }
}

TEST(Pair, DatagramFramesFollowTheAssociationRules) {
    testing::runCoro(datagramFramesOnAUDPPair, 10s);
}

asio::awaitable<void> unknownIdsAreIgnored() {
    Logged log;
    auto c = co_await test::connectPair();
    c.pair->setLogger(log.logger);
    std::vector<OwnedFrame> frames;
    frames.push_back({77, proto::FrameDATA, 0, {1, 2}});
    frames.push_back({77, proto::FrameFIN, 0, {}});
    frames.push_back({77, proto::FrameRST, 0, {}});
    frames.push_back({77, proto::FrameWND, 0, {0, 0, 1, 0}});
    // The PING closes the record, so its PONG proves that the four frames for the unopened stream
    // 77 were passed over and did not end the pair.
    frames.push_back({0, proto::FramePING, 0, {0, 0, 0, 0, 0, 0, 0, 9}});
    co_await c.peer->send(std::move(frames));
    auto pong = co_await c.peer->readUntil(proto::FramePONG);
    EXPECT_EQ(pong.id, 0u);
    const Bytes seq = {0, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(pong.payload, seq) << "PONG echoes the PING";
    EXPECT_TRUE(c.pair->Ready());
    c.pair->close();
    co_await c.pair->wait();
    // A local close() is logged as "shutdown", which also rules out an earlier close for another
    // reason.
    EXPECT_EQ(closeReason(*log.sink), "shutdown");
}

TEST(Pair, FramesForUnknownStreamsAreIgnoredAndPingsAnswered) {
    testing::runCoro(unknownIdsAreIgnored);
}

asio::awaitable<void> framesOfOneRecordInOrder() {
    auto c = co_await test::connectPair();
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto s = (co_await c.pair->openStream(ctx, target())).value();
    std::vector<OwnedFrame> frames;
    // A PONG with sequence 0 answers no probe, since probes start at 1. It must neither end the
    // pair nor stop the rest of the record from being handled.
    frames.push_back({0, proto::FramePONG, 0, Bytes(8, 0)});
    frames.push_back({s->id(), proto::FrameDATA, 0, {'a', 'b'}});
    frames.push_back({s->id(), proto::FrameDATA, 0, {'c'}});
    co_await c.peer->send(std::move(frames));
    // The read needs three bytes, so it spans both DATA frames: "ab" and then "c" must join as
    // "abc".
    Bytes got(3);
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 3u);
    const Bytes want = {'a', 'b', 'c'};
    EXPECT_EQ(got, want);
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Pair, FramesOfOneRecordAreDispatchedInOrder) {
    testing::runCoro(framesOfOneRecordInOrder);
}

asio::awaitable<void> silentServerIsProbed() {
    Logged log;
    Timing t;
    // A probe is due after 40 ms of quiet and has 30 ms to be answered, so the test ends soon
    // after the PAD.
    t.pingIdle = 40ms;
    t.pingTimeout = 30ms;
    auto c = co_await test::connectPair(t);
    c.pair->setLogger(log.logger);
    auto ping = co_await c.peer->readUntil(proto::FramePING);
    const Bytes one = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(ping.payload, one) << "the first probe carries sequence 1";
    // PAD is no answer.
    co_await c.peer->send(single(0, proto::FramePAD, Bytes(3, 0)));
    co_await c.pair->Done().wait();
    EXPECT_EQ(closeReason(*log.sink), "health_timeout");
    co_await c.pair->wait();
}

TEST(Pair, ASilentServerIsProbedAndThePairClosesWithHealthTimeout) {
    testing::runCoro(silentServerIsProbed);
}

asio::awaitable<void> answeredProbeKeepsThePair() {
    Timing t;
    t.pingIdle = 30ms;
    t.pingTimeout = 200ms;
    auto c = co_await test::connectPair(t);
    for (int i = 0; i < 3; ++i) {
        auto ping = co_await c.peer->readUntil(proto::FramePING);
        // The probe's payload goes back unchanged, so the PONG carries the sequence number it
        // answers. Three rounds show that one answer does not merely postpone the close once.
        co_await c.peer->send(single(0, proto::FramePONG, ping.payload));
    }
    EXPECT_TRUE(c.pair->Ready());
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Pair, AnsweredProbesKeepThePairUp) {
    testing::runCoro(answeredProbeKeepsThePair);
}

asio::awaitable<void> closedPairRefusesStreams() {
    auto c = co_await test::connectPair();
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto s = (co_await c.pair->openStream(ctx, target())).value();
    EXPECT_EQ(s->id(), 1u);
    c.pair->close();
    // No wait stands between close() and this call: the refusal must take effect at once, not when
    // the pair's coroutines have finished.
    auto refused = co_await c.pair->openStream(ctx, target());
    EXPECT_EQ(refused.error(), Error::errClosed);
    Bytes buf(4);
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(ec, Error::errClosed) << "a stream of a closed pair reads \"pair closed\"";
    auto [wec, wn] = co_await s->async_write_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(wec, Error::errClosed);
    co_await c.pair->wait();
}

TEST(Pair, AClosedPairRefusesStreamsAndEndsTheOpenOnes) {
    testing::runCoro(closedPairRefusesStreams);
}

asio::awaitable<void> serverEndClosesWithEof() {
    Logged log;
    auto c = co_await test::connectPair();
    c.pair->setLogger(log.logger);
    // The up leg stays open, so the end of the down leg alone must close the pair.
    c.peer->down->close();
    co_await c.pair->Done().wait();
    EXPECT_EQ(closeReason(*log.sink), "eof");
    co_await c.pair->wait();
}

TEST(Pair, TheServerEndingTheDownLegClosesThePairWithEof) {
    testing::runCoro(serverEndClosesWithEof);
}

// An up leg that takes `budget` more bytes once armed, then fails every write, the way a
// connection that breaks in the middle of a write does.
class BreakingLeg final : public asiox::LayeredStream<Leg> {
public:
    explicit BreakingLeg(Leg inner) : LayeredStream(std::move(inner)) {}
    // Bytes still let through. SIZE_MAX is no limit in practice, so the handshake and the SYN pass
    // until the test sets a smaller value.
    std::size_t budget = SIZE_MAX;

    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override { return write(b); }

private:
    asio::awaitable<asiox::IoResult> write(asiox::ConstBuffers b) {
        if (budget == 0) {
            co_return asiox::IoResult{asio::error::broken_pipe, 0};
        }
        // A write larger than the budget succeeds short. With 100 bytes left, a 250-byte write
        // reports 100 and no error; the next attempt finds 0 and gets broken_pipe.
        const std::size_t take = std::min(b.size(), budget);
        budget -= take;
        ConstBuffersPrefix prefix(b, take);
        auto [ec, n] = co_await asiox::writeAll(next_layer(), prefix.buffers);
        co_return asiox::IoResult{ec, n};
    }

    // The first `n` bytes of a gathered write.
    struct ConstBuffersPrefix {
        // Cuts the gathered list at n bytes: pieces of 10 and 20 with n = 15 become 10 and 5. The
        // result points into the caller's memory, which must live until the write ends, and never
        // has more pieces than the source.
        ConstBuffersPrefix(const asiox::ConstBuffers& b, std::size_t n) {
            for (const auto& piece : b) {
                if (n == 0) {
                    break;
                }
                const std::size_t take = std::min(n, piece.size());
                buffers.items[buffers.count++] = asio::const_buffer(piece.data(), take);
                n -= take;
            }
        }
        asiox::ConstBuffers buffers;
    };
};

// Measures the frame by encoding it, so the tests need not know the header size. Id 1 is that of a
// pair's first stream, the one the caller writes to.
std::size_t encodedLength(proto::FrameType type, std::size_t payload) {
    const Bytes p(payload, 1);
    Bytes out;
    EXPECT_FALSE((proto::Frame{1, type, 0, p}.Append(out)));
    return out.size();
}

// The bytes a pair reports written are those of the records that reached the leg whole:
// of a batch whose write broke after its first record, only that record counts.
asio::awaitable<void> txCountsWhatWasWritten() {
    Logged log;
    // Borrowed: the pair's Leg owns the object, so the pointer is good only while that leg exists.
    BreakingLeg* leg = nullptr;
    const std::function<Leg(Leg)> wrap = [&leg](Leg up) {
        auto breaking = std::make_shared<BreakingLeg>(std::move(up));
        leg = breaking.get();
        return Leg(breaking);
    };
    auto c = co_await test::connectPair(Timing(), 0, wrap);
    c.pair->setLogger(log.logger);
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto s = (co_await c.pair->openStream(ctx, target())).value();
    // Waits for the SYN to arrive so that the baseline below includes it.
    co_await c.peer->readUntil(proto::FrameSYN);
    const std::uint64_t afterSyn = c.pair->txBytes();
    EXPECT_GT(afterSyn, 0u) << "the SYN counts once written";

    // Three full frames queued at once go out in one write; the leg takes only the first.
    const std::size_t frame = encodedLength(proto::FrameDATA, proto::MaxFramePayload);
    // Room for one sealed record. The leg counts the sealing overhead, while txBytes counts the
    // frame alone, which is why the expected total below is afterSyn + frame without
    // RecordOverhead.
    leg->budget = frame + secureconn::RecordOverhead;
    const Bytes data(3 * proto::MaxFramePayload, 9);
    // Success here means queued, not sent. The broken leg shows up later, as the pair closing.
    auto [ec, n] = co_await s->async_write_some(asio::buffer(data), use_nothrow);
    EXPECT_FALSE(ec) << "the stream queued everything";
    co_await c.pair->Done().wait();
    EXPECT_EQ(c.pair->txBytes(), afterSyn + frame);
    const auto closed = log.sink->events("pair_closed");
    EXPECT_EQ(closed.size(), 1u);
    // EXPECT does not stop the test, so the size is checked again before indexing.
    if (closed.size() == 1) {
        EXPECT_EQ(closed[0].at("mux_tx_bytes").as_int64(),
                  static_cast<std::int64_t>(afterSyn + frame));
    }
    co_await c.pair->wait();
}

TEST(Pair, TxBytesCountOnlyRecordsThatWentOutWhole) {
    testing::runCoro(txCountsWhatWasWritten);
}

// Holds plain pointers, so the stream and the data must outlive the awaited write.
asio::awaitable<asiox::IoResult> writeEverything(Stream* s, const Bytes* data) {
    co_return co_await asiox::writeAll(*s, asiox::ConstBuffers::of(asio::buffer(*data)));
}

// The writer seals each queued frame into a record of its own, several per write: whatever
// the batching, the server opens one frame per record, every frame in order, payloads whole.
asio::awaitable<void> queuedFramesOneRecordEach() {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await test::connectPair();
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto a = (co_await c.pair->openStream(ctx, target())).value();
    auto b = (co_await c.pair->openStream(ctx, target())).value();
    // Both writes finish before the peer starts reading, and the test sends no WND, so this size
    // must be one the streams accept without further credit.
    const std::size_t size = 200 * 1024;
    Bytes da(size);
    Bytes db(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes; the quotient shifts the pattern so that misplaced
        // blocks show. da[0] and da[256] are both 0, but da[512] is 1. db starts at 5, so swapped
        // streams show too.
        da[i] = static_cast<std::uint8_t>(i * 7 + i / 509);
        db[i] = static_cast<std::uint8_t>(i * 13 + 5 + i / 251);
    }
    // Control frames queued among the data: PONGs to PINGs sent meanwhile.
    for (std::uint8_t k = 1; k <= 3; ++k) {
        co_await c.peer->send(single(0, proto::FramePING, Bytes(8, k)));
    }
    // The operator unpacks the left tuple into the result but keeps the right one whole, hence the
    // second unpacking of bres.
    auto [aec, an, bres] =
        co_await (writeEverything(a.get(), &da) && writeEverything(b.get(), &db));
    auto [bec, bn] = bres;
    EXPECT_FALSE(aec);
    EXPECT_FALSE(bec);
    EXPECT_EQ(an, size);
    EXPECT_EQ(bn, size);

    std::map<std::uint64_t, Bytes> got;
    std::vector<std::uint64_t> syns;
    std::vector<Bytes> pongs;
    std::size_t records = 0;
    // Stops once both streams and three PONGs are complete; the cap of 10000 records bounds the
    // loop if something goes missing. Indexing got creates an empty entry for a stream not yet
    // seen, which counts as size 0.
    for (int i = 0; i < 10000 &&
                    (got[a->id()].size() < size || got[b->id()].size() < size || pongs.size() < 3);
         ++i) {
        auto frames = co_await c.peer->readRecord();
        ++records;
        EXPECT_EQ(frames.size(), 1u) << "record " << records;
        for (const auto& f : frames) {
            switch (f.type) {
                case proto::FrameSYN:
                    syns.push_back(f.id);
                    break;
                case proto::FrameDATA:
                    EXPECT_LE(f.payload.size(), proto::MaxFramePayload);
                    // PONGs may fall anywhere among the data, but a stream's SYN must precede its
                    // first DATA.
                    EXPECT_NE(std::find(syns.begin(), syns.end(), f.id), syns.end())
                        << "DATA of stream " << f.id << " before its SYN";
                    got[f.id].insert(got[f.id].end(), f.payload.begin(), f.payload.end());
                    break;
                case proto::FramePONG:
                    pongs.push_back(f.payload);
                    break;
                default:
                    break;
            }
        }
    }
    const std::vector<std::uint64_t> wantSyns = {a->id(), b->id()};
    EXPECT_EQ(syns, wantSyns);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 200 KiB buffers.
    EXPECT_TRUE(got[a->id()] == da) << "stream " << a->id() << " data arrived intact and in order";
    EXPECT_TRUE(got[b->id()] == db) << "stream " << b->id() << " data arrived intact and in order";
    std::vector<Bytes> wantPongs;
    for (std::uint8_t k = 1; k <= 3; ++k) {
        wantPongs.push_back(Bytes(8, k));
    }
    // The PONGs must keep the order of the PINGs, payloads of 1s, 2s and 3s, even with data queued
    // around them.
    EXPECT_EQ(pongs, wantPongs);
    EXPECT_TRUE(c.pair->Ready());
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Pair, QueuedFramesGoOutOneRecordEachInOrder) {
    testing::runCoro(queuedFramesOneRecordEach);
}

}  // namespace
}  // namespace vantu::mux
