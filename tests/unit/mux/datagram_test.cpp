// Datagram associations on a pair and through the pool: opening, the size and address rules,
// the bounded queues on both sides, the frames that close a pair, and the open budget.
#include "mux/datagram.hpp"

#include "asiox/errors.hpp"
#include "asiox/layered_stream.hpp"
#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "diag/memory_sink.hpp"
#include "fake_server.hpp"
#include "mux/errors.hpp"
#include "mux/pair.hpp"
#include "mux/pool.hpp"
#include "mux/stream.hpp"
#include "peer.hpp"
#include "proto/errors.hpp"
#include "support/run_coro.hpp"
#include "support/wire_addr.hpp"
#include "textx/big_endian.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::mux {
namespace {

using asiox::Clock;
using test::Bytes;
using test::OwnedFrame;
using vantu::testing::loopbackDatagram;

// Port 0 is let through on purpose: the tests use it to build an address that must be refused.
proto::Addr loopback(std::uint16_t port) {
    proto::Addr a;
    a.Type = proto::AddrIPv4;
    a.IP = proto::IPBytes{127, 0, 0, 1};
    a.Port = port;
    return a;
}

// Wraps one frame in the vector that Peer::send takes; id 0 is the control stream, used here for
// PING.
std::vector<OwnedFrame> single(std::uint64_t id, proto::FrameType type, Bytes payload,
                               std::uint8_t flags = 0) {
    std::vector<OwnedFrame> v(1);
    v[0].id = id;
    v[0].type = type;
    v[0].flags = flags;
    v[0].payload = std::move(payload);
    return v;
}

// Collects a pair's log in memory. Hand logger to the pair right after connecting, and read the
// results only once the pair has closed, since both helpers look for its pair_closed event.
struct Logged {
    std::shared_ptr<diag::MemorySink> sink = std::make_shared<diag::MemorySink>();
    diag::Logger logger = diag::Logger::forSink(sink, "client", diag::Level::Debug);

    // Unless there is exactly one event, the text returned says how many there were, so comparing
    // it with a reason fails with a useful message.
    std::string closeReason() const {
        auto events = sink->events("pair_closed");
        return events.size() == 1
                   ? std::string(events[0].at("reason").as_string())
                   : "pair_closed logged " + std::to_string(events.size()) + " times";
    }
    // -1 stands for a missing or repeated event, as no real count is negative.
    std::int64_t drops() const {
        auto events = sink->events("pair_closed");
        return events.size() == 1 ? events[0].at("udp_queue_drops").as_int64() : -1;
    }
};

// The server's side of an open: reads the open frame and accepts it.
asio::awaitable<std::uint64_t> acceptOpen(test::Peer* peer) {
    // readUntil leaves the caller at the open frame, whose id must be echoed for the acceptance to
    // reach the right association.
    auto open = co_await peer->readUntil(proto::FrameUDPOpen);
    EXPECT_TRUE(open.payload.empty());
    co_await peer->send(single(open.id, proto::FrameUDPOpened, {}));
    co_return open.id;
}

asio::awaitable<std::unique_ptr<DatagramAssociation>> openAccepted(test::Connected& c) {
    using namespace asio::experimental::awaitable_operators;
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    // The open returns only after the server's answer, so both sides have to run at once; awaiting
    // them one after the other would never finish. The operator yields both results together.
    auto [assoc, id] = co_await (c.pair->openDatagrams(ctx) && acceptOpen(c.peer.get()));
    EXPECT_TRUE(assoc.has_value());
    if (!assoc) {
        co_return nullptr;
    }
    // The id seen on the wire and the one held by the client must be the same.
    EXPECT_EQ((*assoc)->id(), id);
    co_return std::move(*assoc);
}

// A PING answered shows that the pair is still there and has handled what came before.
asio::awaitable<bool> stillUp(test::Connected& c) {
    // Frames are handled in order, so the PONG is a fence: counters read after it include whatever
    // the peer sent earlier. It also adds one PONG to the up leg, which tests that count bytes
    // must allow for.
    co_await c.peer->send(single(0, proto::FramePING, Bytes(8, 7)));
    co_await c.peer->readUntil(proto::FramePONG);
    co_return c.pair->Ready();
}

// Lets the writes of an up leg through, or holds them.
struct Gate {
    bool open = true;
    asiox::Notifier changed;
    // Stores the new state before notifying, because a woken writer tests open again.
    void set(bool o) {
        open = o;
        changed.notifyAll();
    }
};

// An up leg whose writes wait while the gate is shut: the pair's writer is stuck.
class GatedLeg final : public asiox::LayeredStream<Leg> {
public:
    // Keeps only a pointer to the gate, so the gate must outlive the pair; the tests declare it
    // first for that reason.
    GatedLeg(Leg inner, Gate* gate) : LayeredStream(std::move(inner)), gate_(gate) {}
    error_code close() override {
        // Set before the inner close so that a write held at a shut gate wakes up and ends.
        // Without it a pair closed while its writer is stuck could not finish.
        closed_.set();
        return next_layer().close();
    }
    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override { return write(b); }

private:
    asio::awaitable<asiox::IoResult> write(asiox::ConstBuffers b) {
        // Either source may wake the wait, so the condition covers both: the gate opened, or the
        // leg closed.
        auto free = [this] { return gate_->open || closed_.isSet(); };
        co_await asiox::waitUntil(free, asiox::Sources(&gate_->changed, &closed_.notifier()));
        // Tested after the wait and ahead of the write, so a closed leg takes no bytes even when
        // the gate is open.
        if (closed_.isSet()) {
            co_return asiox::IoResult{asiox::Error::closed, 0};
        }
        co_return co_await next_layer().writeSome(b);
    }

    Gate* gate_;
    asiox::Event closed_;
};

// Only the up leg is wrapped. Frames from the server still arrive while the gate is shut.
asio::awaitable<test::Connected> gatedPair(Timing t, Gate* gate) {
    std::function<Leg(Leg)> wrap = [gate](Leg up) -> Leg {
        return std::make_shared<GatedLeg>(std::move(up), gate);
    };
    co_return co_await test::connectPair(t, proto::CapUDP, wrap);
}

// ---- Writing -------------------------------------------------------------------------------

asio::awaitable<void> writeLimits() {
    Gate gate;
    auto c = co_await gatedPair(Timing{}, &gate);
    auto a = co_await openAccepted(c);
    // Exactly the limit must pass and one byte more must fail, which pins the boundary from both
    // sides.
    const Bytes largest(MaxDatagramPayload, 0x5A);
    EXPECT_FALSE(a->WriteDatagram(loopback(53), largest));
    auto frame = co_await c.peer->readUntil(proto::FrameDatagram);
    EXPECT_EQ(frame.id, a->id());
    EXPECT_EQ(frame.flags, 0);
    EXPECT_EQ(frame.payload, loopbackDatagram(53, largest));

    const error_code tooLarge = a->WriteDatagram(loopback(53), Bytes(MaxDatagramPayload + 1));
    EXPECT_EQ(tooLarge, Error::ErrDatagramTooLarge);
    EXPECT_EQ(tooLarge.message(), "mux: datagram exceeds the payload limit");
    // The address is checked at the write itself, so the caller gets the error and nothing reaches
    // the server.
    const error_code portZero = a->WriteDatagram(loopback(0), Bytes{1});
    EXPECT_EQ(portZero, proto::Error::ErrAddr);
    EXPECT_EQ(portZero.message(), "proto: bad address");

    // While the leg takes nothing, datagrams beyond the queue's tokens are dropped and
    // counted, never waited for. The first is sealed at once and waits for the leg itself.
    gate.set(false);
    int refused = 0;
    // One datagram is held at the gate, maxQueuedDatagrams fill the queue and the last 5 find no
    // room. The loop has no co_await, so it does not give way to the writer in between.
    for (std::size_t i = 0; i < 1 + maxQueuedDatagrams + 5; ++i) {
        const error_code ec = a->WriteDatagram(loopback(53), Bytes{1});
        if (ec) {
            EXPECT_EQ(ec, Error::ErrDatagramDropped);
            EXPECT_EQ(ec.message(), "mux: datagram queue is full");
            ++refused;
        }
    }
    EXPECT_EQ(refused, 5);
    // Only the 5 full-queue refusals count as drops; the oversized datagram and the bad address
    // before them do not.
    EXPECT_EQ(c.pair->udpDrops(), 5u);
    // Once the writer has taken them, there is room again.
    gate.set(true);
    // Reads back each accepted datagram, which proves the queue is empty again before the next
    // write is tried.
    for (std::size_t i = 0; i < 1 + maxQueuedDatagrams; ++i) {
        co_await c.peer->readUntil(proto::FrameDatagram);
    }
    EXPECT_FALSE(a->WriteDatagram(loopback(53), Bytes{2}));
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Datagram, WritesKeepToTheSizeAddressAndQueueLimits) {
    testing::runCoro(writeLimits);
}

asio::awaitable<void> writeBeforeAcceptance() {
    auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    // beginDatagrams returns the association without waiting for the server, which is the only way
    // to hold one that is not accepted yet.
    auto a = c.pair->beginDatagrams(ctx).value();
    const error_code ec = a->WriteDatagram(loopback(53), Bytes{1});
    EXPECT_EQ(ec, Error::ErrDatagramDenied);
    EXPECT_EQ(ec.message(), "mux: peer refused the UDP association");
    c.pair->close();
    // No co_await lies between the close and this write, so the association must end within
    // close() itself. The error also changes from denied to canceled.
    EXPECT_EQ(a->WriteDatagram(loopback(53), Bytes{1}), asiox::Error::canceled)
        << "the pair's close ends the association";
    co_await c.pair->wait();
}

// Length of the encoded frame alone, without what sealing adds to a record. The tests compare it
// with txBytes, so that counter is in plain frame bytes.
std::size_t encodedLength(std::uint64_t id, proto::FrameType type, const Bytes& payload) {
    Bytes out;
    EXPECT_FALSE((proto::Frame{id, type, 0, payload}.Append(out)));
    return out.size();
}

// With nothing else waiting for the up leg, a datagram is on the wire when its write returns
// (its bytes are counted before the writer task could have run), and the server sees the
// record the writer would have sealed: one frame, the association's id, no flags, the
// address and the bytes.
asio::awaitable<void> idleLegTakesADatagramAtOnce() {
    auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
    auto a = co_await openAccepted(c);
    const bool up = co_await stillUp(c);  // the writer has written the PONG and waits again
    EXPECT_TRUE(up);
    // Taken after the PONG, whose bytes would otherwise be part of the difference.
    const std::uint64_t before = c.pair->txBytes();
    const Bytes data = {'e', 'c', 'h', 'o'};
    EXPECT_FALSE(a->WriteDatagram(loopback(5353), data));
    const Bytes payload = loopbackDatagram(5353, data);
    // Nothing is awaited since the write, so these bytes can have been counted only inside
    // WriteDatagram.
    EXPECT_EQ(c.pair->txBytes() - before, encodedLength(a->id(), proto::FrameDatagram, payload));
    // Reads one whole record instead of searching for a frame type, so an extra frame in it would
    // be noticed.
    auto frames = co_await c.peer->readRecord();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() == 1) {
        EXPECT_EQ(frames[0].id, a->id());
        EXPECT_EQ(frames[0].type, proto::FrameDatagram);
        EXPECT_EQ(frames[0].flags, 0);
        EXPECT_EQ(frames[0].payload, payload);
    }
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Datagram, WithNothingElseWaitingADatagramGoesOutWithinItsWrite) {
    testing::runCoro(idleLegTakesADatagramAtOnce);
}

// A burst of large datagrams while the server does not read: the first ones go out at once
// until the leg is full, one of them only in part, the writer finishes it, the queue takes
// the next ones and the rest are dropped. The server then gets every accepted datagram
// whole, one record each, in order, and the pair counts exactly the bytes of those records.
asio::awaitable<void> burstIntoAFullLeg() {
    // Shrinks the socket's send buffer so that the leg fills within the burst. The cast expects
    // the bare TCP leg; if another type came, the test would fail here and leave the buffer alone.
    std::function<Leg(Leg)> smallBuffer = [](Leg up) {
        auto* tcp = dynamic_cast<asiox::TcpStream*>(up.get());
        EXPECT_NE(tcp, nullptr);
        if (tcp != nullptr) {
            tcp->socket().set_option(asio::socket_base::send_buffer_size(16384));
        }
        return up;
    };
    Timing t;
    t.datagramMaxAge = 60s;  // only the leg decides here, however slow the machine
    auto c = co_await test::connectPair(t, proto::CapUDP, smallBuffer);
    auto a = co_await openAccepted(c);
    const bool up = co_await stillUp(c);
    EXPECT_TRUE(up);
    const std::uint64_t before = c.pair->txBytes();
    std::vector<Bytes> accepted;
    std::size_t expectedBytes = 0;
    const std::size_t attempts = 400;
    for (std::size_t i = 0; i < attempts; ++i) {
        // The fill byte and the big-endian index in front make each datagram recognisable. For i =
        // 300 the fill is 9307 mod 256 = 91 and the first two bytes are 01 2C, so a lost or
        // swapped one shows up.
        Bytes d(MaxDatagramPayload, static_cast<std::uint8_t>(i * 31 + 7));
        textx::storeBE16(d.data(), static_cast<std::uint16_t>(i));
        // False means no error, so only accepted datagrams are remembered and counted; a refused
        // one must leave no trace in the bytes or in the order.
        if (!a->WriteDatagram(loopback(53), d)) {
            expectedBytes += encodedLength(a->id(), proto::FrameDatagram, loopbackDatagram(53, d));
            accepted.push_back(std::move(d));
        }
    }
    // A stuck writer could take at most one plus a full queue, so anything above that went
    // straight to the leg.
    EXPECT_GT(accepted.size(), maxQueuedDatagrams + 1) << "the first ones went out at once";
    EXPECT_LT(accepted.size(), attempts) << "the leg filled up";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        auto frames = co_await c.peer->readRecord();
        EXPECT_EQ(frames.size(), 1u);
        // Stops at the first odd record, since later ones would no longer line up with accepted.
        if (frames.size() != 1 || frames[0].type != proto::FrameDatagram) {
            ADD_FAILURE() << "record " << i << " is not one datagram frame";
            break;
        }
        EXPECT_TRUE(frames[0].payload == loopbackDatagram(53, accepted[i]))
            << "datagram " << i << " arrived whole and in order";
    }
    const bool stillThere = co_await stillUp(c);
    EXPECT_TRUE(stillThere);
    const Bytes pong(8, 7);
    // The last stillUp added one PONG, so it belongs in the sum. A datagram written partly at once
    // and finished later must still be counted once.
    EXPECT_EQ(c.pair->txBytes() - before, expectedBytes + encodedLength(0, proto::FramePONG, pong));
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Datagram, ABurstTheLegCannotTakeAtOnceArrivesWholeAndInOrder) {
    testing::runCoro(burstIntoAFullLeg);
}

TEST(Datagram, WritesBeforeAcceptanceAreRefused) {
    testing::runCoro(writeBeforeAcceptance);
}

asio::awaitable<void> closeSendsOnce() {
    auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
    auto a = co_await openAccepted(c);
    const std::uint64_t id = a->id();
    EXPECT_FALSE(a->Close());
    // Closing again is no error and, as the count below shows, sends nothing.
    EXPECT_FALSE(a->Close());
    EXPECT_TRUE(a->Context().isDone());
    a.reset();  // the destructor closes nothing more either
    // A stream opened afterwards shows where the client's frames end.
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    // openStream returns without an answer from the peer. Its SYN is queued after any close frame,
    // so it marks the point where counting can stop.
    auto s = (co_await c.pair->openStream(ctx, loopback(80))).value();
    int closes = 0;
    // The limit of 100 records keeps a missing SYN from turning into an endless loop.
    for (int i = 0; i < 100; ++i) {
        auto frames = co_await c.peer->readRecord();
        bool syn = false;
        for (const auto& f : frames) {
            if (f.type == proto::FrameUDPClose) {
                EXPECT_EQ(f.id, id);
                EXPECT_TRUE(f.payload.empty());
                ++closes;
            }
            syn = syn || f.type == proto::FrameSYN;
        }
        // Leaves only after the whole record has been looked at, so a close frame sharing the
        // SYN's record is counted too.
        if (syn) {
            break;
        }
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(s->id(), id + 1) << "associations and streams share one id counter";
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Datagram, CloseSendsOneCloseFrame) {
    testing::runCoro(closeSendsOnce);
}

// ---- Opening -------------------------------------------------------------------------------

asio::awaitable<void> thirtyThirdAssociation() {
    auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    std::vector<std::unique_ptr<DatagramAssociation>> open;
    // None of these opens is answered by the server, so associations still waiting for acceptance
    // count against the limit.
    for (std::size_t i = 0; i < maxPairAssociations; ++i) {
        auto a = c.pair->beginDatagrams(ctx);
        EXPECT_TRUE(a.has_value());
        if (a) {
            open.push_back(std::move(*a));
        }
    }
    auto refused = c.pair->beginDatagrams(ctx);
    EXPECT_EQ(refused.error(), Error::ErrDatagramDropped);
    auto s = (co_await c.pair->openStream(ctx, loopback(80))).value();
    // Ids start at 1 and the accepted associations used them up to maxPairAssociations, so the
    // stream gets the very next one.
    EXPECT_EQ(s->id(), maxPairAssociations + 1) << "the refused association took no id";
    // One closed makes room for another.
    open.front()->Close();
    EXPECT_TRUE(c.pair->beginDatagrams(ctx).has_value());
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Datagram, TheThirtyThirdAssociationOnAPairIsRefused) {
    testing::runCoro(thirtyThirdAssociation);
}

// A close frame in place of the acceptance is how the server says no.
asio::awaitable<void> refuseOpen(test::Peer* peer) {
    auto open = co_await peer->readUntil(proto::FrameUDPOpen);
    co_await peer->send(single(open.id, proto::FrameUDPClose, {}));
}

asio::awaitable<void> openFailures() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    {
        auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
        auto ctx = asiox::Context::background(ex);
        // refuseOpen returns nothing, so the operator yields just the result of the open.
        auto got = co_await (c.pair->openDatagrams(ctx) && refuseOpen(c.peer.get()));
        EXPECT_EQ(got.error(), Error::ErrDatagramDenied) << "refused by the server";
        EXPECT_TRUE(co_await stillUp(c));
        c.pair->close();
        co_await c.pair->wait();
    }
    {
        // The caller gives up: its error, and the server learns of it from a close.
        auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
        auto ctx = asiox::Context::background(ex).withTimeout(50ms);
        // The peer does not read until the open has given up; the frames wait in the connection
        // and are checked afterwards, in the order they were sent.
        auto got = co_await c.pair->openDatagrams(ctx);
        EXPECT_EQ(got.error(), asiox::Error::deadlineExceeded);
        auto open = co_await c.peer->readUntil(proto::FrameUDPOpen);
        auto close = co_await c.peer->readUntil(proto::FrameUDPClose);
        EXPECT_EQ(close.id, open.id);
        c.pair->close();
        co_await c.pair->wait();
    }
    {
        auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
        auto ctx = asiox::Context::background(ex);
        // An asio awaitable starts only when it is awaited, so this line sends nothing yet and the
        // peer's down leg is already closed when the open begins.
        auto opening = c.pair->openDatagrams(ctx);
        c.peer->down->close();  // the pair closes while the open waits
        auto got = co_await std::move(opening);
        EXPECT_EQ(got.error(), Error::ErrDatagramDenied) << "the pair closed first";
        co_await c.pair->wait();
    }
    {
        // With no capabilities agreed the open fails without any answer from the peer, so no
        // server coroutine is needed.
        auto c = co_await test::connectPair(Timing{}, 0);
        auto ctx = asiox::Context::background(ex);
        auto got = co_await c.pair->openDatagrams(ctx);
        EXPECT_EQ(got.error(), Error::ErrUDPUnsupported) << "a pair without datagrams";
        c.pair->close();
        co_await c.pair->wait();
    }
}

TEST(Datagram, AnOpenFailsWhenRefusedAbandonedOrThePairCloses) {
    testing::runCoro(openFailures);
}

// ---- Receiving -----------------------------------------------------------------------------

asio::awaitable<void> receivedAreBounded() {
    Logged log;
    Timing t;
    // Long enough for the first reads to find their datagrams still fresh, short enough to be
    // outlived by the sleep below.
    t.datagramMaxAge = 100ms;
    auto c = co_await test::connectPair(t, proto::CapUDP);
    c.pair->setLogger(log.logger);
    auto a = co_await openAccepted(c);
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);

    // 33 datagrams before the application reads: the 33rd is dropped and counted.
    std::vector<OwnedFrame> frames;
    for (int i = 0; i < 33; ++i) {
        frames.push_back({a->id(), proto::FrameDatagram, 0,
                          loopbackDatagram(53, Bytes{static_cast<std::uint8_t>(i)})});
    }
    co_await c.peer->send(std::move(frames));
    // The PONG shows that all 33 frames were handled, so the drop count is final when it is read.
    EXPECT_TRUE(co_await stillUp(c));
    EXPECT_EQ(c.pair->udpDrops(), 1u);
    // Payloads 0 to 31 come back in order, so a full queue drops the newcomer and keeps what it
    // already holds.
    for (int i = 0; i < 32; ++i) {
        auto d = co_await a->ReadDatagram(ctx);
        EXPECT_TRUE(d.has_value());
        if (d) {
            EXPECT_EQ(d->addr, loopback(53));
            EXPECT_EQ(d->payload, Bytes{static_cast<std::uint8_t>(i)});
        }
    }

    // One that waited too long is dropped and the next one returned.
    const Bytes old = loopbackDatagram(53, Bytes{'o'});
    co_await c.peer->send(single(a->id(), proto::FrameDatagram, old));
    // Makes sure the old datagram has arrived and its age is running before the sleep; 150ms then
    // exceeds the 100ms limit.
    EXPECT_TRUE(co_await stillUp(c));
    co_await asiox::sleepFor(ctx, 150ms);
    const Bytes fresher = loopbackDatagram(53, Bytes{'n'});
    co_await c.peer->send(single(a->id(), proto::FrameDatagram, fresher));
    // A single read skips the stale datagram and returns the next one, so the caller does not see
    // the drop as an error.
    auto fresh = co_await a->ReadDatagram(ctx);
    EXPECT_TRUE(fresh.has_value());
    if (fresh) {
        EXPECT_EQ(fresh->payload, Bytes{'n'});
    }
    // One dropped for a full queue and one for its age: both kinds share a counter.
    EXPECT_EQ(c.pair->udpDrops(), 2u);

    // The server's close ends the association: reads fail, the pair stays.
    co_await c.peer->send(single(a->id(), proto::FrameUDPClose, {}));
    // Waits until the server's close frame is handled, so no fence is needed before it.
    auto ended = co_await a->ReadDatagram(ctx);
    EXPECT_EQ(ended.error(), asiox::Error::canceled);
    EXPECT_TRUE(co_await stillUp(c));
    c.pair->close();
    co_await c.pair->wait();
    EXPECT_EQ(log.closeReason(), "shutdown");
    EXPECT_EQ(log.drops(), 2) << "the drops are reported when the pair closes";
}

TEST(Datagram, ReceivedDatagramsAreBoundedAgedAndCounted) {
    testing::runCoro(receivedAreBounded);
}

// ---- Frames that close the pair ------------------------------------------------------------

struct ViolationCase {
    std::string name;
    bool accept;  // whether the server accepts the association before the frame
    proto::FrameType type;
    std::uint8_t flags;
    // Sends the frame with id 0 in place of the association's id.
    bool onControlStream;
    Bytes payload;
};

// A violation ends the pair, so each case gets a fresh pair and a fresh log.
asio::awaitable<void> violations() {
    const std::vector<ViolationCase> cases = {
        {"datagram before acceptance", false, proto::FrameDatagram, 0, false,
         loopbackDatagram(53, {1})},
        {"second acceptance", true, proto::FrameUDPOpened, 0, false, {}},
        {"acceptance with a payload", false, proto::FrameUDPOpened, 0, false, {1}},
        {"datagram with flags 1", true, proto::FrameDatagram, 1, false, loopbackDatagram(53, {1})},
        {"datagram on stream 0", true, proto::FrameDatagram, 0, true, loopbackDatagram(53, {1})},
        {"datagram from port 0", true, proto::FrameDatagram, 0, false, loopbackDatagram(0, {1})},
        {"datagram beyond the size limit", true, proto::FrameDatagram, 0, false,
         loopbackDatagram(53, Bytes(MaxDatagramPayload + 1))},
    };
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    for (const auto& tc : cases) {
        Logged log;
        auto c = co_await test::connectPair(Timing{}, proto::CapUDP);
        c.pair->setLogger(log.logger);
        std::unique_ptr<DatagramAssociation> a;
        if (tc.accept) {
            a = co_await openAccepted(c);
        } else {
            // Leaves the association unanswered. Reading the open frame first makes sure the
            // offending frame arrives after the open has gone out.
            a = c.pair->beginDatagrams(ctx).value();
            co_await c.peer->readUntil(proto::FrameUDPOpen);
        }
        const std::uint64_t id = tc.onControlStream ? 0 : a->id();
        co_await c.peer->send(single(id, tc.type, tc.payload, tc.flags));
        // Waits for the close before looking at the log, as the reason is logged only then.
        co_await c.pair->Done().wait();
        EXPECT_EQ(log.closeReason(), "protocol_violation") << tc.name;
        EXPECT_TRUE(a->Context().isDone()) << tc.name;
        co_await c.pair->wait();
    }
}

TEST(Datagram, FramesAgainstTheAssociationRulesCloseThePair) {
    testing::runCoro(violations, 10s);
}

asio::awaitable<void> staleOutgoingDropped() {
    Timing t;
    t.datagramMaxAge = 50ms;
    Gate gate;
    auto c = co_await gatedPair(t, &gate);
    auto a = co_await openAccepted(c);
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    gate.set(false);
    // The idle writer has room for this one and then hangs at the gate, which forces the next
    // datagram to stay in the queue.
    EXPECT_FALSE(a->WriteDatagram(loopback(53), Bytes{1}));
    co_await asiox::sleepFor(ctx, 5ms);  // the writer takes it and waits at the gate
    EXPECT_FALSE(a->WriteDatagram(loopback(53), Bytes{2}));
    // 80ms is past the 50ms limit, so the second datagram is stale by the time the gate opens.
    co_await asiox::sleepFor(ctx, 80ms);  // the second one ages in the queue
    gate.set(true);
    auto first = co_await c.peer->readUntil(proto::FrameDatagram);
    // The first was held even longer but still arrives, because age matters only while a datagram
    // is queued.
    EXPECT_EQ(first.payload, loopbackDatagram(53, {1}));
    // Nothing but the PONG follows: the stale one was dropped.
    co_await c.peer->send(single(0, proto::FramePING, Bytes(8, 3)));
    int datagrams = 0;
    for (int i = 0; i < 100; ++i) {
        auto frames = co_await c.peer->readRecord();
        bool pong = false;
        for (const auto& f : frames) {
            datagrams += f.type == proto::FrameDatagram ? 1 : 0;
            pong = pong || f.type == proto::FramePONG;
        }
        if (pong) {
            break;
        }
    }
    EXPECT_EQ(datagrams, 0);
    EXPECT_EQ(c.pair->udpDrops(), 1u);
    c.pair->close();
    co_await c.pair->wait();
}

TEST(Datagram, AnOutgoingDatagramThatWaitedTooLongIsDropped) {
    testing::runCoro(staleOutgoingDropped);
}

asio::awaitable<void> lifecycleFrameTooLate() {
    Logged log;
    Timing t;
    // Shortens the limit for open and close frames; going past it costs the whole pair, unlike a
    // datagram, which is merely dropped.
    t.udpControlTimeout = 100ms;
    Gate gate;
    auto c = co_await gatedPair(t, &gate);
    c.pair->setLogger(log.logger);
    auto a = co_await openAccepted(c);
    gate.set(false);
    EXPECT_FALSE(a->WriteDatagram(loopback(53), Bytes{1}));  // the writer gets stuck on it
    a->Close();  // the close frame cannot go out in time
    // The gate is never opened again, so the pair can end only through the timeout. The wait below
    // then finishes because GatedLeg::close releases the stuck write.
    co_await c.pair->Done().wait();
    EXPECT_EQ(log.closeReason(), "udp_lifecycle_failed");
    co_await c.pair->wait();
}

TEST(Datagram, AnOpenOrCloseFrameNotWrittenInTimeClosesThePair) {
    testing::runCoro(lifecycleFrameTooLate);
}

// ---- The pool -----------------------------------------------------------------------------

struct PoolFixture {
    std::shared_ptr<test::FakeServer> server = std::make_shared<test::FakeServer>();
    std::shared_ptr<Pool> pool;

    // The client always offers UDP; serverCaps decides whether the pairs agree on it. budget is
    // the time for one OpenDatagrams call over all the pairs it tries.
    asio::awaitable<void> start(int pairs, std::uint32_t serverCaps, Clock::duration budget) {
        server->caps = serverCaps;
        Config cfg;
        cfg.PSK = test::testPSK;
        cfg.Caps = proto::CapUDP;
        cfg.Pairs = pairs;
        cfg.Dial = server->dialer();
        cfg.MinBackoff = 10s;  // a lost pair stays lost for the test
        cfg.timing.datagramOpenTimeout = budget;
        auto ex = co_await asio::this_coro::executor;
        pool = Pool::NewPool(ex, cfg);
        const error_code ec = co_await pool->Start(asiox::Context::background(ex));
        EXPECT_FALSE(ec) << ec.message();
    }

    asio::awaitable<void> stop() {
        // May come after an earlier Close, as in the last pool test.
        pool->Close();
        co_await pool->wait();
    }
};

asio::awaitable<void> poolTriesTheNextPair() {
    PoolFixture fx;
    // Pair 0 refuses and the others accept, so exactly two opens must reach the server.
    fx.server->udpAnswer = [](std::size_t pair) {
        return pair == 0 ? test::UDPAnswer::refuse : test::UDPAnswer::accept;
    };
    co_await fx.start(3, proto::CapUDP, 5s);
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto conn = co_await fx.pool->OpenDatagrams(ctx);
    EXPECT_TRUE(conn.has_value());
    EXPECT_EQ(fx.server->udpOpens.size(), 2u);
    if (fx.server->udpOpens.size() == 2) {
        EXPECT_EQ(fx.server->udpOpens[0].first, 0u);
        EXPECT_EQ(fx.server->udpOpens[1].first, 1u) << "refused by one pair, opened on the next";
    }
    co_await fx.stop();
}

TEST(PoolDatagrams, ARefusalMovesOnToTheNextPair) {
    testing::runCoro(poolTriesTheNextPair);
}

asio::awaitable<void> budgetSplit() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    PoolFixture fx;
    // Silent pairs neither accept nor refuse, so each attempt uses up its full share of the
    // budget.
    fx.server->udpAnswer = [](std::size_t) { return test::UDPAnswer::silent; };
    co_await fx.start(3, proto::CapUDP, 600ms);
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    // Started after the pool is ready, so connecting does not count.
    const auto start = Clock::now();
    auto conn = co_await fx.pool->OpenDatagrams(ctx);
    const auto took = duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(conn.error(), asiox::Error::deadlineExceeded);
    // A third of the budget, half of the rest, then the rest: about 200 ms each.
    auto& opens = fx.server->udpOpens;
    EXPECT_EQ(opens.size(), 3u);
    if (opens.size() == 3) {
        // The gap between two opens is the share of the earlier one: 600 / 3 = 200ms, then (600 -
        // 200) / 2 = 200ms. The lower bounds leave room for timer rounding, the upper ones for a
        // busy machine.
        const auto first = duration_cast<milliseconds>(opens[1].second - opens[0].second).count();
        const auto second = duration_cast<milliseconds>(opens[2].second - opens[1].second).count();
        EXPECT_GE(first, 180);
        EXPECT_LE(first, 400);
        EXPECT_GE(second, 180);
        EXPECT_LE(second, 400);
    }
    // The third share has no later open to measure it by, so the total covers it: all three must
    // add up to about the 600ms budget.
    EXPECT_GE(took, 590);
    EXPECT_LE(took, 1000);
    co_await fx.stop();
}

TEST(PoolDatagrams, TheBudgetIsSplitOverSilentPairs) {
    testing::runCoro(budgetSplit);
}

asio::awaitable<void> poolWithoutCandidates() {
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    {
        PoolFixture fx;
        // The pairs are healthy but the server grants no capabilities, which must give a different
        // error from having no pair at all.
        co_await fx.start(2, 0, 5s);
        auto conn = co_await fx.pool->OpenDatagrams(ctx);
        EXPECT_EQ(conn.error(), Error::ErrUDPUnsupported);
        EXPECT_EQ(conn.error().message(), "mux: server does not support UDP");
        co_await fx.stop();
    }
    {
        PoolFixture fx;
        co_await fx.start(2, proto::CapUDP, 5s);
        fx.server->dropAll();
        // The pool notices the lost connections only after a while, so this polls for up to 2000
        // steps of 1ms. The 10s backoff keeps new pairs from appearing meanwhile.
        for (int i = 0; i < 2000 && fx.pool->ReadyPairs() > 0; ++i) {
            co_await asiox::sleepFor(ctx, 1ms);
        }
        auto conn = co_await fx.pool->OpenDatagrams(ctx);
        EXPECT_EQ(conn.error(), Error::ErrNoHealthyPair);
        fx.pool->Close();
        // There is still no healthy pair, yet the closed pool is what gets reported: that check
        // comes first.
        auto closed = co_await fx.pool->OpenDatagrams(ctx);
        EXPECT_EQ(closed.error(), Error::ErrPoolClosed);
        co_await fx.stop();
    }
}

TEST(PoolDatagrams, WithoutASuitablePairTheErrorSaysWhy) {
    testing::runCoro(poolWithoutCandidates);
}

}  // namespace
}  // namespace vantu::mux
