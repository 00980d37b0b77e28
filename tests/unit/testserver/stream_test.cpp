// Streams through the server: relaying both ways under credit, PING, target policy, the
// faults that hit an established pair, and closing the server.
#include "asiox/errors.hpp"
#include "asiox/wait.hpp"
#include "harness.hpp"
#include "secureconn/errors.hpp"
#include "support/run_coro.hpp"
#include "textx/big_endian.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace vantu::testserver::testing {
namespace {

using asiox::use_nothrow;
using vantu::testing::runCoro;
using namespace std::chrono_literals;

constexpr std::uint64_t window = proto::InitialStreamWindow;

std::vector<std::uint8_t> be32(std::uint32_t v) {
    std::vector<std::uint8_t> out;
    textx::appendBE32(out, v);
    return out;
}

class Sha256 {
public:
    Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(md_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> b) { EVP_DigestUpdate(md_, b.data(), b.size()); }
    std::vector<std::uint8_t> digest() {
        std::vector<std::uint8_t> out(32);
        unsigned int len = 0;
        EVP_DigestFinal_ex(md_, out.data(), &len);
        return out;
    }

private:
    EVP_MD_CTX* md_;
};

// ---- Bulk relay both ways ----------------------------------------------------------------

// Both halves of a client stream to an echo target: the sender keeps to the server's
// credit, the receiver grants credit after every half window it has taken.
struct EchoRun {
    TestClient* client = nullptr;
    std::uint64_t total = 0;
    std::int64_t sendWin = window;
    asiox::Notifier credit;
    Sha256 sent;
    Sha256 got;
    std::uint64_t received = 0;
    std::uint64_t creditFromServer = 0;
    bool fin = false;
    bool failed = false;
};

asio::awaitable<void> echoSender(EchoRun* r) {
    std::uint64_t sent = 0;
    const auto deadline = asiox::Clock::now() + 20s;
    while (sent < r->total && !r->failed) {
        auto ready = [r] { return r->sendWin > 0 || r->failed; };
        const asiox::WaitStatus st =
            co_await asiox::waitUntil(ready, asiox::Sources(&r->credit), asiox::Stops(), deadline);
        if (!st || r->failed) {
            r->failed = true;
            break;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
            {proto::MaxFramePayload, static_cast<std::uint64_t>(r->sendWin), r->total - sent}));
        std::vector<std::uint8_t> chunk(n);
        for (std::size_t i = 0; i < n; ++i) {
            chunk[i] = PatternByte(sent + i);
        }
        r->sent.update(chunk);
        r->sendWin -= static_cast<std::int64_t>(n);
        sent += n;
        const error_code ec = co_await r->client->sendFrame(1, proto::FrameDATA, std::move(chunk));
        if (ec) {
            r->failed = true;
        }
    }
    co_await r->client->sendFrame(1, proto::FrameFIN, std::vector<std::uint8_t>());
}

asio::awaitable<void> echoReceiver(EchoRun* r) {
    std::uint64_t consumed = 0;
    for (int i = 0; i < 100000 && !r->fin; ++i) {
        auto f = co_await r->client->readFrame();
        if (!f) {
            r->failed = true;
            r->credit.notifyAll();
            co_return;
        }
        if (f->id != 1) {
            continue;
        }
        if (f->type == proto::FrameDATA) {
            r->got.update(f->payload);
            r->received += f->payload.size();
            consumed += f->payload.size();
            if (consumed >= window / 2) {
                auto wnd = be32(static_cast<std::uint32_t>(consumed));
                consumed = 0;
                co_await r->client->sendFrame(1, proto::FrameWND, std::move(wnd));
            }
        } else if (f->type == proto::FrameWND) {
            r->sendWin += textx::loadBE32(f->payload.data());
            r->creditFromServer += textx::loadBE32(f->payload.data());
            r->credit.notifyAll();
        } else if (f->type == proto::FrameFIN) {
            r->fin = true;
        } else {
            ADD_FAILURE() << "unexpected frame type " << int(f->type);
        }
    }
}

asio::awaitable<void> echoCase(bool batch) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    Target echo(ex, TargetMode::Echo);
    Config cfg = BaseConfig();
    cfg.batchFrames = batch;
    Setup s = co_await Connected(std::move(cfg));
    if (s.client) {
        const auto r165 =
            co_await s.client->sendFrame(1, proto::FrameSYN, LoopbackSYN(echo.port()));
        EXPECT_FALSE(r165);
        EchoRun run;
        run.client = s.client.get();
        run.total = 3 * 1024 * 1024 + 1234;
        co_await (echoSender(&run) && echoReceiver(&run));
        EXPECT_FALSE(run.failed);
        EXPECT_TRUE(run.fin);
        EXPECT_EQ(run.received, run.total);
        EXPECT_EQ(run.sent.digest(), run.got.digest());
        // The server handed out credit as the target took the bytes, in half windows.
        EXPECT_GE(run.creditFromServer, run.total - window);
        Observations& obs = s.server->observed();
        EXPECT_LE(obs.maxOutstanding, window);
        std::function<bool()> finished = [&obs] {
            return obs.streams.size() == 1 && obs.streams[0]->finished;
        };
        const bool ended = co_await WaitObserved(obs, finished);
        EXPECT_TRUE(ended);
        EXPECT_EQ(obs.streams[0]->writtenToTarget, run.total);
    }
    co_await s.server->stop();
}

TEST(TestServerStreams, RelaysMegabytesBothWaysIntact) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "several frames per record" : "one frame per record");
        runCoro([batch] { return echoCase(batch); }, 30s);
    }
}

// ---- Credit ------------------------------------------------------------------------------

// Reads frames until a PONG, adding up the DATA bytes of stream 1 on the way.
asio::awaitable<std::uint64_t> dataBeforePong(TestClient& cl) {
    std::uint64_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        auto f = co_await cl.readFrame();
        if (!f || f->type == proto::FramePONG) {
            EXPECT_TRUE(f.has_value());
            break;
        }
        if (f->type == proto::FrameDATA) {
            bytes += f->payload.size();
        }
    }
    co_return bytes;
}

asio::awaitable<void> windowCase() {
    auto ex = co_await asio::this_coro::executor;
    Target source(ex, TargetMode::Source, 3 * window);
    Setup s = co_await Connected(BaseConfig());
    if (s.client) {
        TestClient& cl = *s.client;
        const auto r217 = co_await cl.sendFrame(1, proto::FrameSYN, LoopbackSYN(source.port()));
        EXPECT_FALSE(r217);
        Observations& obs = s.server->observed();
        // Without credit the relay stops after one window and waits.
        std::function<bool()> stalled = [&obs] {
            return obs.streams.size() == 1 && obs.streams[0]->windowStalls >= 1;
        };
        const bool stalledOnce = co_await WaitObserved(obs, stalled);
        EXPECT_TRUE(stalledOnce);
        const std::vector<std::uint8_t> seq(8, 1);
        co_await cl.sendFrame(0, proto::FramePING, seq);
        const auto r224 = co_await dataBeforePong(cl);
        EXPECT_EQ(r224, window);
        EXPECT_EQ(obs.streams[0]->maxOutstanding, window);

        // Credit of 64 KiB lets exactly 64 KiB more through.
        co_await cl.sendFrame(1, proto::FrameWND, be32(65536));
        stalled = [&obs] { return obs.streams[0]->windowStalls >= 2; };
        const bool stalledTwice = co_await WaitObserved(obs, stalled);
        EXPECT_TRUE(stalledTwice);
        co_await cl.sendFrame(0, proto::FramePING, seq);
        const auto r231 = co_await dataBeforePong(cl);
        EXPECT_EQ(r231, 65536u);
        EXPECT_EQ(obs.streams[0]->sentToClient, window + 65536);
    }
    co_await s.server->stop();
}

TEST(TestServerStreams, NeverSendsBeyondTheClientsWindow) {
    runCoro(windowCase, 10s);
}

asio::awaitable<void> creditCase() {
    auto ex = co_await asio::this_coro::executor;
    Target sink(ex, TargetMode::Sink);
    Setup s = co_await Connected(BaseConfig());
    if (s.client) {
        TestClient& cl = *s.client;
        const auto r245 = co_await cl.sendFrame(1, proto::FrameSYN, LoopbackSYN(sink.port()));
        EXPECT_FALSE(r245);
        const std::vector<std::uint8_t> chunk(proto::MaxFramePayload, 0x5A);
        for (int i = 0; i < 33; ++i) {
            co_await cl.sendFrame(1, proto::FrameDATA, chunk);
        }
        std::vector<OwnedFrame> credits;
        for (int i = 0; i < 100 && credits.empty(); ++i) {
            auto f = co_await cl.readFrame();
            if (!f) {
                break;
            }
            if (f->type == proto::FrameWND) {
                credits.push_back(*f);
            }
        }
        EXPECT_EQ(credits.size(), 1u);
        if (!credits.empty()) {
            EXPECT_EQ(credits[0].id, 1u);
            const std::vector<std::uint8_t> half = {0x00, 0x08, 0x00, 0x00};
            EXPECT_EQ(credits[0].payload, half);
        }
        Observations& obs = s.server->observed();
        std::function<bool()> written = [&obs] {
            return !obs.streams.empty() && obs.streams[0]->writtenToTarget == 33 * 16384;
        };
        const bool allWritten = co_await WaitObserved(obs, written);
        EXPECT_TRUE(allWritten);
        EXPECT_EQ(obs.streams[0]->creditSent, window / 2);
    }
    co_await s.server->stop();
}

TEST(TestServerStreams, GrantsCreditAfterEveryHalfWindowTheTargetTook) {
    runCoro(creditCase);
}

// ---- Control frames ----------------------------------------------------------------------

asio::awaitable<void> pingCase() {
    Setup s = co_await Connected(BaseConfig());
    if (s.client) {
        const std::vector<std::uint8_t> seq = {0, 1, 2, 3, 4, 5, 6, 7};
        co_await s.client->sendFrame(0, proto::FramePING, seq);
        auto f = co_await s.client->readFrame();
        EXPECT_TRUE(f.has_value());
        if (f) {
            EXPECT_EQ(f->id, 0u);
            EXPECT_EQ(f->type, proto::FramePONG);
            EXPECT_EQ(f->payload, seq);
        }
        EXPECT_EQ(s.server->observed().pingsAnswered, 1u);
    }
    co_await s.server->stop();
}

TEST(TestServerStreams, AnswersPingWithPong) {
    runCoro(pingCase);
}

asio::awaitable<void> packedCase(bool batch) {
    Config cfg = BaseConfig();
    cfg.batchFrames = batch;
    Setup s = co_await Connected(std::move(cfg));
    if (s.client) {
        // Three PINGs in one record: all are answered, packed or one per record.
        std::vector<std::uint8_t> record;
        for (std::uint8_t i = 1; i <= 3; ++i) {
            const std::vector<std::uint8_t> seq(8, i);
            auto one = EncodeFrame(0, proto::FramePING, seq);
            record.insert(record.end(), one.begin(), one.end());
        }
        co_await s.client->sendRecord(record);
        for (std::uint8_t i = 1; i <= 3; ++i) {
            auto f = co_await s.client->readFrame();
            EXPECT_TRUE(f && f->type == proto::FramePONG && f->payload[0] == i);
        }
        EXPECT_EQ(s.client->maxFramesPerRecord(), batch ? 3u : 1u);
    }
    co_await s.server->stop();
}

TEST(TestServerStreams, PacksWaitingFramesIntoOneRecordWhenAsked) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        runCoro([batch] { return packedCase(batch); });
    }
}

// ---- Target policy -----------------------------------------------------------------------

struct TargetCase {
    const char* name;
    std::vector<std::uint8_t> addr;  // empty: loopback to a port where nothing listens
};

asio::awaitable<void> refusedTargetCase(TargetCase c) {
    auto ex = co_await asio::this_coro::executor;
    if (c.addr.empty()) {
        asio::ip::tcp::acceptor probe(ex, {asio::ip::address_v4::loopback(), 0});
        c.addr = LoopbackSYN(probe.local_endpoint().port());
    }
    Setup s = co_await Connected(BaseConfig());
    if (s.client) {
        co_await s.client->sendFrame(1, proto::FrameSYN, c.addr);
        auto f = co_await s.client->readFrame();
        EXPECT_TRUE(f.has_value());
        if (f) {
            EXPECT_EQ(f->id, 1u);
            EXPECT_EQ(f->type, proto::FrameRST);
            EXPECT_TRUE(f->payload.empty());
        }
        EXPECT_EQ(s.server->observed().streamsRefused, 1u);
        EXPECT_EQ(s.server->observed().streamsOpened, 0u);
    }
    co_await s.server->stop();
}

TEST(TestServerStreams, RefusesTargetsOutsideLoopbackAndUnreachableOnes) {
    const TargetCase cases[] = {
        {"IPv4 documentation address", {proto::AddrIPv4, 192, 0, 2, 1, 0, 80}},
        {"IPv6 documentation address",
         {proto::AddrIPv6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
        {"malformed address", {0x07, 1, 2}},
        {"loopback port without a listener", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runCoro([c] { return refusedTargetCase(c); });
    }
}

asio::awaitable<void> localhostCase() {
    auto ex = co_await asio::this_coro::executor;
    Target echo(ex, TargetMode::Echo);
    Setup s = co_await Connected(BaseConfig());
    if (s.client) {
        const std::string host = "LocalHost.";
        // Written by hand: the encoder would normalise the name the server must normalise.
        std::vector<std::uint8_t> addr(2 + host.size() + 2);
        addr[0] = proto::AddrDomain;
        addr[1] = static_cast<std::uint8_t>(host.size());
        std::copy(host.begin(), host.end(), addr.begin() + 2);
        textx::storeBE16(&addr[2 + host.size()], echo.port());
        co_await s.client->sendFrame(1, proto::FrameSYN, addr);
        const std::vector<std::uint8_t> hello = {'h', 'i'};
        co_await s.client->sendFrame(1, proto::FrameDATA, hello);
        auto f = co_await s.client->readFrame();
        EXPECT_TRUE(f.has_value());
        if (f) {
            EXPECT_EQ(f->type, proto::FrameDATA);
            EXPECT_EQ(f->payload, hello);
        }
        EXPECT_EQ(s.server->observed().streamsOpened, 1u);
    }
    co_await s.server->stop();
}

TEST(TestServerStreams, ReachesLocalhostByName) {
    runCoro(localhostCase);
}

// ---- Closing -----------------------------------------------------------------------------

asio::awaitable<void> closeCase() {
    auto ex = co_await asio::this_coro::executor;
    Target echo(ex, TargetMode::Echo);
    Setup s = co_await Connected(BaseConfig());
    if (s.client) {
        TestClient& cl = *s.client;
        co_await cl.sendFrame(1, proto::FrameSYN, LoopbackSYN(echo.port()));
        const std::vector<std::uint8_t> byte = {'x'};
        co_await cl.sendFrame(1, proto::FrameDATA, byte);
        auto echoed = co_await cl.readFrame();
        EXPECT_TRUE(echoed && echoed->type == proto::FrameDATA);
        // A pair still in its handshake is closed as well.
        auto lonely = co_await TestClient::dial(s.server->localEndpoint(), TestPSK(), NewSession());
        EXPECT_TRUE(lonely.has_value());
        Observations& obs = s.server->observed();
        std::function<bool()> accepted = [&obs] { return obs.pairsAccepted == 1; };
        co_await WaitObserved(obs, accepted);

        co_await s.server->stop();
        auto after = co_await cl.readFrame();
        EXPECT_FALSE(after.has_value());
        EXPECT_EQ(obs.pairsClosed, 1u);
        if (lonely) {
            // Its salt may have arrived; after it, the leg ends.
            error_code ec;
            std::uint8_t b[64];
            for (int i = 0; i < 10 && !ec; ++i) {
                auto [rec, n] =
                    co_await (*lonely)->down().async_read_some(asio::buffer(b), use_nothrow);
                ec = rec;
            }
            EXPECT_TRUE(ec);
        }
        auto targetClosed = [&echo] { return echo.closedConnections() == 1; };
        const asiox::WaitStatus st =
            co_await asiox::waitUntil(targetClosed, asiox::Sources(&echo.changed()), asiox::Stops(),
                                      asiox::Clock::now() + 4s);
        EXPECT_TRUE(st);
    }
    co_await s.server->stop();
}

TEST(TestServer, CloseEndsPairsStreamsAndTargets) {
    runCoro(closeCase);
}

}  // namespace
}  // namespace vantu::testserver::testing
