/*
 * Sends patterned data both ways through a mux pool, a test server and a target on loopback, and
 * checks counts, digest and content. startTunnel builds that chain; upload and download open one
 * stream apiece on the pool and report whether the transfer came out right. transfer runs the two
 * in turn, and manyStreams runs sixteen transfers side by side. The server's observed counters
 * show how much it had outstanding against the stream window. Streams are closed first, then
 * shutdown is awaited before the Tunnel goes out of scope.
 */
#include "asiox/sleep.hpp"
#include "mux/pool.hpp"
#include "mux/stream.hpp"
#include "obfs/obfs.hpp"
#include "support/run_coro.hpp"
#include "support/target_server.hpp"
#include "testserver/http_acceptor.hpp"
#include "testserver/server.hpp"
#include "textx/big_endian.hpp"
#include "textx/hex.hpp"
#include "transport/transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace vantu {
namespace {

using asiox::use_nothrow;
using Bytes = std::vector<std::uint8_t>;
using testing::TargetServer;

// Given to both the server and the pool, since the two ends must hold the same key.
const Bytes psk(32, 0x3C);

// Owns the parts of one test. They sit behind pointers, so their addresses stay the same when
// startTunnel moves the struct out to its caller.
struct Tunnel {
    std::unique_ptr<testserver::Server> server;
    std::shared_ptr<mux::Pool> pool;
    std::unique_ptr<TargetServer> target;
    asiox::Context ctx;

    proto::Addr targetAddr() const {
        proto::Addr a;
        a.Type = proto::AddrIPv4;
        a.IP = proto::IPBytes(std::array<std::uint8_t, 4>{127, 0, 0, 1});
        a.Port = target->port();
        return a;
    }

    // Takes the chain down from the client's end: the pool is closed and waited for before the
    // server stops, and the target goes last. Closing the server first would look to the pool like
    // a lost connection.
    asio::awaitable<void> shutdown() {
        pool->Close();
        co_await pool->wait();
        co_await server->stop();
        target->close();
        co_await target->wait();
    }
};

// The mode and the gzip flag go to both ends, because the acceptor has to read what the client's
// wrapper writes. Modes other than http-chunked leave the server's acceptor at its default.
asio::awaitable<Tunnel> startTunnel(int pairs, std::string mode, bool gzip = false) {
    auto ex = co_await asio::this_coro::executor;
    testserver::Config scfg;
    scfg.psk = psk;
    if (mode == "http-chunked") {
        scfg.acceptor = testserver::NewHTTPChunkedAcceptor(gzip);
    }
    auto server = testserver::Server::create(ex, scfg).value();
    server->start();
    // Built after start() from the server's actual endpoint, so no port number is fixed in the
    // test.
    const std::string address = "127.0.0.1:" + std::to_string(server->localEndpoint().port());

    obfs::Config ocfg;
    ocfg.Gzip = gzip;
    mux::Config cfg;
    cfg.PSK = psk;
    cfg.Caps = proto::CapUDP;
    cfg.Pairs = pairs;
    cfg.Dial =
        transport::DialLegWith(transport::TCPDialer(), address, obfs::New(mode, ocfg).value());
    auto pool = mux::Pool::NewPool(ex, cfg);
    auto ctx = asiox::Context::background(ex);
    const error_code started = co_await pool->Start(ctx);
    // An EXPECT, because the ASSERT macros contain a plain return, which a coroutine may not have.
    EXPECT_FALSE(started) << started.message();
    co_return Tunnel{std::move(server), std::move(pool), std::make_unique<TargetServer>(ex), ctx};
}

// Uploads `n` pattern bytes through a stream to a 'k' target and checks its count and digest.
asio::awaitable<bool> upload(mux::Pool* pool, asiox::Context ctx, proto::Addr addr,
                             std::uint64_t n) {
    auto opened = co_await pool->Open(ctx, addr);
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        co_return false;
    }
    auto& s = **opened;
    Bytes buf(1 + 40000);
    // The command byte shares the first write with the pattern. For n = 1048576 the first write
    // carries 40000 pattern bytes, the next 25 carry 40001 with head at 0, and the last carries
    // 8551.
    buf[0] = 'k';
    std::size_t head = 1;
    for (std::uint64_t sent = 0; sent < n;) {
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - head, n - sent));
        for (std::size_t i = 0; i < k; ++i) {
            // The value depends on the offset in the whole upload, not in the buffer, so a lost,
            // repeated or swapped piece changes the digest.
            buf[head + i] = TargetServer::pattern(sent + i);
        }
        auto [ec, w] =
            co_await asio::async_write(s, asio::buffer(buf.data(), head + k), use_nothrow);
        if (ec) {
            ADD_FAILURE() << "upload write: " << ec.message();
            co_return false;
        }
        sent += k;
        head = 0;
    }
    // Ends the sending direction alone; the stream must stay open for the answer, which is an
    // 8-byte big-endian count followed by a 32-byte digest.
    s.shutdownSend();
    std::array<std::uint8_t, 40> answer{};
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(answer), use_nothrow);
    s.close();
    if (rec) {
        ADD_FAILURE() << "upload answer: " << rec.message();
        co_return false;
    }
    const std::uint64_t count = textx::loadBE64(answer.data());
    const auto want = TargetServer::patternDigest(n);
    EXPECT_EQ(count, n);
    EXPECT_EQ(textx::hexEncode(std::span(answer).subspan(8)), textx::hexEncode(want));
    co_return count == n;
}

// Downloads `n` pattern bytes from an 's' target and checks them all.
asio::awaitable<bool> download(mux::Pool* pool, asiox::Context ctx, proto::Addr addr,
                               std::uint64_t n) {
    auto opened = co_await pool->Open(ctx, addr);
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        co_return false;
    }
    auto& s = **opened;
    std::array<std::uint8_t, 9> req{};
    req[0] = 's';
    for (int i = 0; i < 8; ++i) {
        // Big-endian length: for n = 2097152 (0x200000) the byte at i = 5 is n >> 16 = 0x20, so
        // req[6] is 0x20 and the other length bytes are 0.
        req[1 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    }
    co_await asio::async_write(s, asio::buffer(req), use_nothrow);
    Bytes buf(64 * 1024);
    std::uint64_t got = 0;
    bool same = true;
    for (;;) {
        auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
        // The bytes are checked and counted before the error is looked at, so data delivered
        // together with the end is not lost from the total.
        for (std::size_t i = 0; i < k; ++i) {
            same = same && buf[i] == TargetServer::pattern(got + i);
        }
        got += k;
        if (ec) {
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
            break;
        }
    }
    s.close();
    EXPECT_EQ(got, n);
    EXPECT_TRUE(same) << "downloaded bytes differ from what the target sent";
    co_return got == n&& same;
}

asio::awaitable<void> transfer(mux::Pool* pool, asiox::Context ctx, proto::Addr addr, int i,
                               int* done) {
    // The sizes differ per stream, from 1048576 for i = 0 to 1110061 for i = 15, so the streams do
    // not all end at the same point.
    const std::uint64_t size = (1u << 20) + 4099u * static_cast<std::uint64_t>(i);
    const bool up = co_await upload(pool, ctx, addr, size);
    const bool down = co_await download(pool, ctx, addr, 2 * size);
    if (up && down) {
        ++*done;
    }
}

asio::awaitable<void> manyStreams(std::string mode, bool gzip) {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await startTunnel(3, mode, gzip);
    int done = 0;
    asiox::TaskGroup group(ex);
    constexpr int streams = 16;
    for (int i = 0; i < streams; ++i) {
        group.spawn(transfer(t.pool.get(), t.ctx, t.targetAddr(), i, &done));
    }
    // The transfers hold pointers to done and to the pool, so they must finish before done is read
    // and the tunnel is shut down.
    co_await group.wait();
    EXPECT_EQ(done, streams);
    EXPECT_LE(t.server->observed().maxOutstanding, proto::InitialStreamWindow)
        << "the server never had more than the window outstanding";
    co_await t.shutdown();
}

TEST(Tunnel, ManyConcurrentStreamsKeepEveryByteInBothDirections) {
    testing::runCoro([] { return manyStreams("none", false); }, std::chrono::seconds(60));
}

TEST(Tunnel, ChunkedHTTPLegsCarryTheSameTraffic) {
    testing::runCoro([] { return manyStreams("http-chunked", false); }, std::chrono::seconds(60));
}

TEST(Tunnel, GzipChunkedHTTPLegsCarryTheSameTraffic) {
    testing::runCoro([] { return manyStreams("http-chunked", true); }, std::chrono::seconds(60));
}

asio::awaitable<void> slowReaderDoesNotBlockOthers() {
    // A single pair forces the stalled stream and the later ones to share it; with more pairs the
    // others might simply run elsewhere.
    auto t = co_await startTunnel(1, "none");
    // The first stream asks for far more than the window and never reads.
    auto stalled = (co_await t.pool->Open(t.ctx, t.targetAddr())).value();
    std::array<std::uint8_t, 9> req{};
    req[0] = 's';
    // req[5] is the length byte with weight 2^24, so 0x10 asks for 16 * 16777216 = 268435456
    // bytes.
    req[5] = 0x10;  // 256 MiB
    co_await asio::async_write(*stalled, asio::buffer(req), use_nothrow);
    // Wait until the server has filled the window.
    auto& obs = t.server->observed();
    auto windowFull = [&] { return obs.maxOutstanding >= proto::InitialStreamWindow; };
    // The stall has to be in place before the other transfers start, otherwise they would prove
    // nothing about it. The deadline turns a window that never fills into a failure instead of a
    // hang.
    const asiox::WaitStatus st =
        co_await asiox::waitUntil(windowFull, asiox::Sources(&obs.changed), asiox::Stops(),
                                  asiox::Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(st);
    // Another stream on the same pair still moves both ways.
    const bool up = co_await upload(t.pool.get(), t.ctx, t.targetAddr(), 3u << 20);
    const bool down = co_await download(t.pool.get(), t.ctx, t.targetAddr(), 3u << 20);
    EXPECT_TRUE(up && down);
    // Equality checks both sides: the window was reached, and neither the stalled stream nor the
    // second download took the maximum past it.
    EXPECT_EQ(obs.maxOutstanding, proto::InitialStreamWindow)
        << "the stalled stream never got more than its window";
    stalled->close();
    co_await t.shutdown();
}

TEST(Tunnel, ASlowReaderHoldsOnlyItsWindowAndOtherStreamsKeepMoving) {
    testing::runCoro(slowReaderDoesNotBlockOthers, std::chrono::seconds(60));
}

}  // namespace
}  // namespace vantu
