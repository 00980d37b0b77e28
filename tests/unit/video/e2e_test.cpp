// The real client against the test server's video mode over loopback: a pool whose pair
// runs over the playback exchange carries a few MiB each way intact.
#include "asiox/context.hpp"
#include "mux/pool.hpp"
#include "support/run_coro.hpp"
#include "support/target_server.hpp"
#include "testserver/video_server.hpp"
#include "video/client.hpp"
#include "video/protocol.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace vantu::video {
namespace {

using asiox::use_nothrow;
using namespace std::chrono_literals;

// 3 MiB, or 3145728 bytes, up and 4 MiB, or 4194304 bytes, down.
constexpr std::uint64_t upBytes = 3 << 20;
constexpr std::uint64_t downBytes = 4 << 20;

proto::Addr target(std::uint16_t port) {
    proto::Addr a;
    a.Type = proto::AddrIPv4;
    a.IP = proto::IPBytes{127, 0, 0, 1};
    a.Port = port;
    return a;
}

// Builds the letter followed by the number as eight bytes, highest first. For 4194304, which is
// 0x400000, the letter is followed by five zero bytes, then 0x40 and two more zeros.
std::array<std::uint8_t, 9> command(char c, std::uint64_t n) {
    std::array<std::uint8_t, 9> cmd{};
    cmd[0] = static_cast<std::uint8_t>(c);
    for (int i = 0; i < 8; ++i) {
        cmd[1 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    }
    return cmd;
}

// Sends upBytes to the 'k' target and checks the count and SHA-256 it answers.
asio::awaitable<void> upload(std::shared_ptr<mux::Pool> pool, asiox::Context ctx,
                             std::uint16_t port) {
    auto conn = co_await pool->Open(ctx, target(port));
    EXPECT_TRUE(conn);
    if (!conn) {
        co_return;
    }
    auto& s = **conn;
    std::vector<std::uint8_t> data(upBytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Gives bytes that change from one position to the next, so misplaced data alters the
        // hash. Index 0 gives 0, index 1 gives 247, and index 2 gives 494, which is cut to 238.
        data[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
    }
    std::array<std::uint8_t, 32> want{};
    SHA256(data.data(), data.size(), want.data());
    const std::uint8_t k = 'k';
    // The command byte and the data go out in one write. The buffers only point at k and data, so
    // both must stay alive until the write has completed.
    auto first = asiox::ConstBuffers::of(asio::buffer(&k, 1), asio::buffer(data));
    auto [wec, wn] = co_await asiox::writeAll(s, first);
    EXPECT_FALSE(wec) << wec.message();
    // This upload carries no length, so the end of sending is what tells the target that the data
    // is complete. The stream has to stay readable, because the answer comes back on it.
    s.shutdownSend();
    std::array<std::uint8_t, 40> answer{};
    std::size_t got = 0;
    // The 40 bytes of the answer, an 8-byte count and a 32-byte hash, may arrive in several
    // pieces, so each read continues where the last one stopped.
    for (int i = 0; i < 100 && got < answer.size(); ++i) {
        auto [rec, rn] = co_await s.async_read_some(
            asio::buffer(answer.data() + got, answer.size() - got), use_nothrow);
        // Counted before the error is looked at, so bytes delivered together with the end of the
        // stream are not dropped.
        got += rn;
        if (rec) {
            break;
        }
    }
    EXPECT_EQ(got, answer.size());
    std::uint64_t count = 0;
    for (int i = 0; i < 8; ++i) {
        // Puts the count together from its highest byte down; for 3 MiB the eight bytes are five
        // zeros, 0x30 and two zeros.
        count = count << 8 | answer[i];
    }
    EXPECT_EQ(count, upBytes);
    EXPECT_EQ(std::memcmp(answer.data() + 8, want.data(), 32), 0);
    s.close();
}

// Reads downBytes of the 's' target's pattern and checks their SHA-256.
asio::awaitable<void> download(std::shared_ptr<mux::Pool> pool, asiox::Context ctx,
                               std::uint16_t port) {
    auto conn = co_await pool->Open(ctx, target(port));
    EXPECT_TRUE(conn);
    if (!conn) {
        co_return;
    }
    auto& s = **conn;
    const auto cmd = command('s', downBytes);
    auto [wec, wn] = co_await asiox::writeAll(s, asiox::ConstBuffers::of(asio::buffer(cmd)));
    EXPECT_FALSE(wec);
    // The smart pointer frees the OpenSSL context on each way out of the coroutine.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    // The data is hashed piece by piece as it arrives, so the 4 MiB never have to be held at once.
    std::vector<std::uint8_t> buf(65536);
    std::uint64_t total = 0;
    // Ends once the expected amount is in, without waiting for the target to close. The bound on
    // the number of reads stops a stream that keeps returning nothing.
    for (int i = 0; i < 100000 && total < downBytes; ++i) {
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
        EVP_DigestUpdate(sha.get(), buf.data(), rn);
        total += rn;
        if (rec) {
            break;
        }
    }
    std::array<std::uint8_t, 32> got{};
    EVP_DigestFinal_ex(sha.get(), got.data(), nullptr);
    EXPECT_EQ(total, downBytes);
    EXPECT_EQ(got, testing::TargetServer::patternDigest(downBytes));
    s.close();
}

// A test server in video mode with key `psk`, not yet started, or null (the test has then
// failed already).
std::unique_ptr<testserver::VideoServer> startServer(const asio::any_io_executor& ex,
                                                     std::vector<std::uint8_t> psk) {
    testserver::Config cfg;
    cfg.psk = std::move(psk);
    auto server = testserver::VideoServer::create(ex, cfg);
    EXPECT_TRUE(server);
    if (!server) {
        return nullptr;
    }
    return std::move(*server);
}

// Fills 32 bytes counting up from the seed: seed 3 gives 3 to 34. Each test passes its own seed.
std::vector<std::uint8_t> keyFrom(std::uint8_t seed) {
    std::vector<std::uint8_t> psk(32);
    std::iota(psk.begin(), psk.end(), seed);
    return psk;
}

// Sets up a video server, a target server and a client pool on one executor, sends an upload and
// then a download through the pool, and takes everything down in order.
asio::awaitable<void> bulkBothWays() {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<std::uint8_t> psk = keyFrom(3);
    auto server = startServer(ex, psk);
    if (!server) {
        co_return;
    }
    server->start();
    testing::TargetServer targets(ex);

    const auto ctx = asiox::Context::background(ex).withCancel();
    const std::string address = "127.0.0.1:" + std::to_string(server->localEndpoint().port());
    auto dial = DialerForSession(std::nullopt, address, psk, "", {}, {});
    EXPECT_TRUE(dial);
    mux::Config pc;
    // The pool needs the same key as the server and the dialer above; each of them gets it
    // separately.
    pc.PSK = psk;
    // With one pair, the upload and the download do not get separate pairs to run on.
    pc.Pairs = 1;
    pc.DialPair = *dial;
    auto pool = mux::Pool::NewPool(ex, pc);
    const error_code started = co_await pool->Start(ctx);
    EXPECT_FALSE(started) << started.message();
    // This is an error code, so false means that the pool started.
    if (!started) {
        co_await upload(pool, ctx, targets.port());
        co_await download(pool, ctx, targets.port());
    }
    // The client side goes first, while the servers it talks to still run. Each wait lets the
    // coroutines of that part finish before the next part is stopped, and all of it happens before
    // the local objects are destroyed.
    pool->Close();
    co_await pool->wait();
    ctx.cancel();
    targets.close();
    co_await targets.wait();
    co_await server->stop();
    // At least one and not exactly one, because a pair that was dialled again would open another
    // session.
    EXPECT_GE(server->counts().sessionsOpened, 1u);
}

TEST(VideoEndToEnd, CarriesMegabytesBothWaysIntact) {
    testing::runCoro(bulkBothWays, 60s);
}

// An answer that got lost is asked for again under the same number: the test server sends
// the same status and the same bytes again, makes no new segment for it, and only the next
// number moves the session on.
asio::awaitable<void> segmentRetries() {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<std::uint8_t> psk = keyFrom(5);
    auto server = startServer(ex, psk);
    if (!server) {
        co_return;
    }
    server->hold = 100ms;
    server->start();
    const std::string address = "127.0.0.1:" + std::to_string(server->localEndpoint().port());
    auto client = Client::create(address, psk, "", {}, {});
    EXPECT_TRUE(client);
    const auto ctx = asiox::Context::background(ex).withCancel();
    proto::SessionID session{};
    // Session ID bytes 1 to 16.
    std::iota(session.begin(), session.end(), 1);
    const std::string sid = sidHex(session);
    auto created = co_await (*client)->exchange(ctx, "POST", controlPath(sid), "", "");
    EXPECT_TRUE(created && created->status == 201);
    // The body of the creation answer is the nonce that the later requests of this session pass
    // along.
    const std::string nonce = created ? created->body : std::string();

    // Segment 0 carries what the server's down leg wrote first: its salt.
    auto first = co_await (*client)->exchange(ctx, "GET", segmentPath(sid, 0), nonce, "");
    EXPECT_TRUE(first && first->status == 200 && !first->body.empty());
    // Repeating number 0 must return the very same bytes. New content under an old number would
    // lose whatever the first answer carried.
    for (int again = 0; again < 2; ++again) {
        auto retry = co_await (*client)->exchange(ctx, "GET", segmentPath(sid, 0), nonce, "");
        EXPECT_TRUE(retry && first && retry->status == 200 && retry->body == first->body)
            << "retry " << again;
    }
    // Three requests for number 0 have been answered by now, but they count as one segment.
    EXPECT_EQ(server->counts().segments, 1u);
    // After 0 the server expects either 0 again or 1, so 2 is refused with a conflict. The refusal
    // must not move the session on, which the requests for number 1 below rely on.
    auto skipped = co_await (*client)->exchange(ctx, "GET", segmentPath(sid, 2), nonce, "");
    EXPECT_TRUE(skipped && skipped->status == 409);
    // Nothing more comes down (the client never answers the salt): an empty segment, and
    // its retry is the same empty answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto empty = co_await (*client)->exchange(ctx, "GET", segmentPath(sid, 1), nonce, "");
        EXPECT_TRUE(empty && empty->status == 204 && empty->body.empty()) << attempt;
    }
    // Number 1 was asked for twice but counts once, so empty answers are kept for a retry just
    // like full ones.
    EXPECT_EQ(server->counts().emptySegments, 1u);
    // The same request that got 409 earlier is accepted now, because number 1 has been answered in
    // between.
    auto next = co_await (*client)->exchange(ctx, "GET", segmentPath(sid, 2), nonce, "");
    EXPECT_TRUE(next && next->status == 204) << "number 2 is the next one now";
    auto deleted = co_await (*client)->exchange(ctx, "DELETE", controlPath(sid), nonce, "");
    EXPECT_TRUE(deleted);
    (*client)->http().closeIdle();
    // The session is deleted and the idle connections are closed before this, so no request is in
    // flight when the context ends and the server stops.
    ctx.cancel();
    co_await server->stop();
}

TEST(VideoEndToEnd, ARetriedSegmentIsTheSameSegment) {
    testing::runCoro(segmentRetries, 30s);
}

}  // namespace
}  // namespace vantu::video
