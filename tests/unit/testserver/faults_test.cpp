// Faults on demand: each one does what it says, in the handshake and on an established pair.
#include "asiox/errors.hpp"
#include "harness.hpp"
#include "secureconn/errors.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace vantu::testserver::testing {
namespace {

using asiox::use_nothrow;
using vantu::testing::runCoro;
using namespace std::chrono_literals;

// ---- In the handshake --------------------------------------------------------------------

asio::awaitable<void> closeDownEarly() {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    // The limit counts raw bytes on the down leg with the salt included, so the cut falls 20 bytes
    // into what follows the salt.
    cfg.faults.closeDownAfter = proto::SaltLen + 20;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server);
    // The checks here are EXPECT with an if behind them because ASSERT macros use a plain return,
    // which a coroutine may not contain. It also means that stop is reached when the connection
    // failed.
    EXPECT_TRUE(client.has_value());
    if (client) {
        TestClient& cl = **client;
        // The writer is made directly on the up leg and no reader on the down leg, so DrainLeg
        // below still finds the salt there and counts it.
        auto w = co_await secureconn::Writer::NewWriter(cl.up(), TestPSK(), proto::RoleUp);
        EXPECT_TRUE(w.has_value());
        auto hello = EncodeFrame(0, proto::FrameHELLO, HelloPayload(cl.sessionID(), 1, 0));
        const auto r376 = co_await w->WriteRecord(hello);
        EXPECT_FALSE(r376);
        // Exactly the salt and 20 bytes of the answer, then the end.
        const auto r378 = co_await DrainLeg(cl.down());
        EXPECT_EQ(r378, proto::SaltLen + 20);
    }
    co_await server->stop();
}

TEST(TestServerFaults, ClosesTheDownLegAfterTheGivenBytes) {
    runCoro(closeDownEarly);
}

asio::awaitable<void> closeUpEarly() {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    // The cut falls 10 bytes after the client's salt, inside its first record, so the server never
    // holds a whole hello to open.
    cfg.faults.closeUpAfter = proto::SaltLen + 10;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        TestClient& cl = **client;
        const auto r395 = co_await cl.openRecords();
        EXPECT_FALSE(r395);
        // The result is left unchecked: the server closes this leg partway through the record, so
        // the write may or may not see an error.
        co_await cl.sendHello(0, std::vector<std::uint8_t>());
        // The hello is cut short, so no answer comes and the pair ends.
        auto frames = co_await cl.readRecord();
        EXPECT_FALSE(frames.has_value());
        EXPECT_EQ(server->observed().hellos.size(), 0u);
    }
    co_await server->stop();
}

TEST(TestServerFaults, ClosesTheUpLegAfterTheGivenBytes) {
    runCoro(closeUpEarly);
}

asio::awaitable<void> corruptHello() {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    // Records on the down leg are counted from 0, and record 0 is the server's answer to the
    // hello. The client's handshake therefore meets the spoiled record itself.
    cfg.faults.corruptRecord = 0;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        const error_code ec = co_await (*client)->handshake();
        // An authentication error, unlike an end of stream, shows that the record arrived whole
        // and failed its check.
        EXPECT_EQ(ec, secureconn::Error::ErrAuthentication);
    }
    co_await server->stop();
}

TEST(TestServerFaults, CorruptsTheChosenRecord) {
    runCoro(corruptHello);
}

asio::awaitable<void> saltAfterHello() {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    cfg.faults.saltAfterHello = true;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        TestClient& cl = **client;
        // A correct client waits for the salt first and gets nothing.
        cl.down().setReadDeadline(asiox::Clock::now() + 200ms);
        std::uint8_t byte = 0;
        auto [ec, n] = co_await cl.down().async_read_some(asio::buffer(&byte, 1), use_nothrow);
        // A timeout and not an end of stream: the leg is open and the server is holding its salt
        // back.
        EXPECT_EQ(ec, asiox::Error::ioTimeout);
        // The deadline is a point in time that has now passed; left in place it would fail the
        // reads below.
        cl.down().setReadDeadline(asiox::noDeadline);
        // Once the hello is there, the salt and the answer follow.
        auto w = co_await secureconn::Writer::NewWriter(cl.up(), TestPSK(), proto::RoleUp);
        EXPECT_TRUE(w.has_value());
        auto hello = EncodeFrame(0, proto::FrameHELLO, HelloPayload(cl.sessionID(), 1, 0));
        const auto r444 = co_await w->WriteRecord(hello);
        EXPECT_FALSE(r444);
        // The reader has to come after the hello is written. It needs the down leg's salt, which
        // this server sends only then, so making it first would wait for something that cannot
        // come.
        auto r = co_await secureconn::Reader::NewReader(cl.down(), TestPSK(), proto::RoleDown);
        EXPECT_TRUE(r.has_value());
        if (r) {
            auto record = co_await r->ReadRecord();
            EXPECT_TRUE(record.has_value());
            if (record) {
                auto f = proto::ParseFrame(*record);
                EXPECT_TRUE(f && f->frame.Type == proto::FrameHELLO);
            }
        }
    }
    co_await server->stop();
}
TEST(TestServerFaults, CanSendItsSaltOnlyAfterTheClientHello) {
    runCoro(saltAfterHello);
}

// ---- Faults on an established pair -------------------------------------------------------

asio::awaitable<void> corruptPongCase() {
    Config cfg = BaseConfig();
    // Record 0 is the hello, which Connected has already taken, so record 1 is the answer to the
    // ping sent below.
    cfg.faults.corruptRecord = 1;
    Setup s = co_await Connected(std::move(cfg));
    if (s.client) {
        const std::vector<std::uint8_t> seq(8, 9);
        // The ping is there to make the server write one more record, the one the fault spoils.
        co_await s.client->sendFrame(0, proto::FramePING, seq);
        auto frames = co_await s.client->readRecord();
        EXPECT_FALSE(frames.has_value());
        if (!frames) {
            EXPECT_EQ(frames.error(), secureconn::Error::ErrAuthentication);
        }
    }
    co_await s.server->stop();
}

TEST(TestServerFaults, CorruptsTheRecordAfterTheHandshake) {
    runCoro(corruptPongCase);
}

asio::awaitable<void> corruptDataCase() {
    auto ex = co_await asio::this_coro::executor;
    Target source(ex, TargetMode::Source, proto::InitialStreamWindow);
    Config cfg = BaseConfig();
    // The count is in records, not writes. With several records in one write, the fault must hit
    // the sixth after the hello and leave the five before it readable.
    cfg.faults.corruptRecord = 6;
    Setup s = co_await Connected(std::move(cfg));
    if (s.client) {
        TestClient& cl = *s.client;
        const auto syn = co_await cl.sendFrame(1, proto::FrameSYN, LoopbackSYN(source.port()));
        EXPECT_FALSE(syn);
        // A whole window waits in the server before the client reads, so the records go out
        // several to a write.
        Observations& obs = s.server->observed();
        std::function<bool()> stalled = [&obs] {
            // The size is tested first because the predicate can run before the server has
            // recorded the stream, when streams[0] does not exist.
            return obs.streams.size() == 1 && obs.streams[0]->windowStalls >= 1;
        };
        // Nothing is read from the down leg until this returns; reading earlier could take the
        // records one by one and never test a batch.
        const bool full = co_await WaitObserved(obs, stalled);
        EXPECT_TRUE(full);
        // Records 1 to 5 carry the first bytes of the target in order; record 6 is spoiled.
        std::uint64_t at = 0;
        // The position runs on across frames and records, so a lost, repeated or swapped frame
        // shows up as a wrong byte.
        for (int record = 1; record <= 5; ++record) {
            auto frames = co_await cl.readRecord();
            EXPECT_TRUE(frames.has_value()) << "record " << record;
            if (!frames) {
                break;
            }
            for (const OwnedFrame& f : *frames) {
                EXPECT_EQ(f.type, proto::FrameDATA);
                EXPECT_LE(f.payload.size(), proto::MaxFramePayload);
                for (std::uint8_t b : f.payload) {
                    if (b != PatternByte(at)) {
                        ADD_FAILURE() << "wrong byte at " << at;
                        // Leaves only the loop over this frame's bytes, so a bad frame reports one
                        // failure and not one for each byte.
                        break;
                    }
                    ++at;
                }
            }
        }
        // The first read from a target is a small one; the rest fill whole frames.
        EXPECT_GT(at, 4 * proto::MaxFramePayload);
        // Together the two bounds allow one short record among five. A first read of 1000 bytes
        // and four full frames give 4 * MaxFramePayload + 1000, which is above the lower bound and
        // within the upper one.
        EXPECT_LE(at, 5 * proto::MaxFramePayload);
        auto spoiled = co_await cl.readRecord();
        EXPECT_FALSE(spoiled.has_value());
        if (!spoiled) {
            EXPECT_EQ(spoiled.error(), secureconn::Error::ErrAuthentication);
        }
    }
    co_await s.server->stop();
}

TEST(TestServerFaults, CorruptsTheChosenRecordAmongStreamData) {
    runCoro(corruptDataCase, 10s);
}

asio::awaitable<void> silentCase() {
    Config cfg = BaseConfig();
    // The handshake's hello does not use up this count: Connected completes and the first ping is
    // still answered.
    cfg.faults.stopAnsweringAfter = 1;
    Setup s = co_await Connected(std::move(cfg));
    if (s.client) {
        TestClient& cl = *s.client;
        const std::vector<std::uint8_t> seq(8, 1);
        co_await cl.sendFrame(0, proto::FramePING, seq);
        auto first = co_await cl.readFrame();
        EXPECT_TRUE(first && first->type == proto::FramePONG);
        co_await cl.sendFrame(0, proto::FramePING, seq);
        // Set after the first pong, so it limits just the read that should find nothing. The
        // server keeps the leg open while silent, and without a deadline this read would not end.
        cl.down().setReadDeadline(asiox::Clock::now() + 200ms);
        auto second = co_await cl.readFrame();
        EXPECT_FALSE(second.has_value());
        if (!second) {
            // A timeout tells silence from a closed leg, which would give an end of stream.
            EXPECT_EQ(second.error(), asiox::Error::ioTimeout);
        }
        EXPECT_EQ(s.server->observed().pingsAnswered, 1u);
    }
    co_await s.server->stop();
}

TEST(TestServerFaults, StopsAnsweringAfterTheGivenFrames) {
    runCoro(silentCase);
}

// The record is taken by value so that it lives in the coroutine's frame and can still be compared
// after the waits below.
asio::awaitable<void> extraRecordCase(std::vector<std::uint8_t> record) {
    Config cfg = BaseConfig();
    cfg.faults.recordAfterHello = record;
    Setup s = co_await Connected(std::move(cfg));
    if (s.client) {
        // The hello was consumed by Connected, so the next record on the leg is the one given in
        // the config.
        auto frames = co_await s.client->readRecord();
        EXPECT_TRUE(frames.has_value());
        if (frames) {
            EXPECT_EQ(frames->size(), 1u);
            const OwnedFrame& f = frames->front();
            // Encoding the parsed frame again and comparing bytes checks id, type and payload in
            // one step.
            EXPECT_EQ(EncodeFrame(f.id, f.type, f.payload), record);
        }
    }
    co_await s.server->stop();
}

TEST(TestServerFaults, SendsTheGivenRecordAfterTheHello) {
    const std::vector<std::uint8_t> empty;
    // Each entry is the plaintext of one record holding one frame. The last has its type cast from
    // a bare number, and that number has to come back unchanged.
    const std::vector<std::vector<std::uint8_t>> records = {
        EncodeFrame(1, proto::FrameSYN, LoopbackSYN(80)),
        EncodeFrame(0, proto::FrameHELLO, HelloPayload(SessionID{}, 2, 0)),
        EncodeFrame(0, static_cast<proto::FrameType>(14), empty),
    };
    for (const auto& r : records) {
        // The lambda is not a coroutine itself: it passes a copy of r to one. The coroutine then
        // owns its argument and does not depend on the lambda's capture staying alive.
        runCoro([r] { return extraRecordCase(r); });
    }
}

}  // namespace
}  // namespace vantu::testserver::testing
