/*
 * Checks which wrapper New returns and what the client side of Passthrough and HttpChunked writes,
 * over an in-memory connection with no server behind it. Any answer is fed before ClientLeg runs,
 * because nobody could supply it later. Tests that inspect the traffic keep a raw pointer to the
 * MemoryStream they hand over, which is good only while the leg still owns the stream. Failures
 * come from failAt, from an early end of input or from a response the client must refuse.
 */
#include "asiox/errors.hpp"
#include "obfs/errors.hpp"
#include "obfs/http_chunked.hpp"
#include "obfs/obfs.hpp"
#include "obfs/passthrough.hpp"
#include "support/run_coro.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vantu::obfs {
namespace {

using test::Bytes;
using test::str;
using testing::MemoryStream;

// Sixteen distinct bytes, so a lost or swapped one shows. As hex they give the 000102...0e0f token
// that the leg tests expect in request heads.
SessionID countingID() {
    SessionID id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(i);
    }
    return id;
}

TEST(New, PicksTheWrapperByExactName) {
    for (const char* name : {"", "none"}) {
        auto w = New(name, Config{});
        ASSERT_TRUE(w.has_value()) << name;
        EXPECT_NE(dynamic_cast<Passthrough*>(w->get()), nullptr) << name;
    }
    Config cfg;
    cfg.Host = "h.example";
    cfg.Gzip = true;
    auto http = New("http-chunked", cfg);
    ASSERT_TRUE(http.has_value());
    // The cast gives null for any other wrapper type, and the ASSERT below then stops before hc is
    // used.
    auto* hc = dynamic_cast<HttpChunked*>(http->get());
    ASSERT_NE(hc, nullptr);
    EXPECT_EQ(hc->config().Host, "h.example");
    EXPECT_TRUE(hc->config().Gzip);

    // Near misses in case and a trailing space must fail as well: names are neither trimmed nor
    // case-folded.
    for (const char* name : {"HTTP-CHUNKED", "video", "http-chunked ", "None"}) {
        auto bad = New(name, Config{});
        ASSERT_FALSE(bad.has_value()) << name;
        EXPECT_EQ(bad.error().code, Error::ErrUnknownWrapper);
        EXPECT_EQ(bad.error().text, std::string("obfs: unknown wrapper ") + name);
    }
}

asio::awaitable<void> preamble(std::string mode) {
    auto ex = co_await asio::this_coro::executor;
    auto w = New(mode, Config{});
    EXPECT_TRUE(w.has_value());
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto leg = co_await (*w)->ClientLeg(std::move(owned), proto::RoleDown, countingID());
    EXPECT_TRUE(leg.has_value());
    // The raw connection itself carries the records.
    EXPECT_EQ(leg.has_value() ? leg->get() : nullptr, raw);
    EXPECT_EQ(raw->writes().size(), 1u);
    // One role byte, 2 for RoleDown, followed by the 16 id bytes in order: 1 + 16 = 17.
    const Bytes expect = {2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(raw->written(), expect);
    EXPECT_EQ(expect.size(), preambleLen);
}

TEST(Passthrough, SendsTheSeventeenBytePreambleInOneWrite) {
    testing::runCoro([] { return preamble(""); });
    testing::runCoro([] { return preamble("none"); });
}

asio::awaitable<void> preambleWriteFails() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    // Fails the very first operation, which for Passthrough is its single preamble write. It has
    // to be set before the stream is moved away.
    owned->failAt = 0;
    Passthrough w;
    auto leg = co_await w.ClientLeg(std::move(owned), proto::RoleUp, countingID());
    EXPECT_FALSE(leg.has_value());
    EXPECT_EQ(leg.has_value() ? error_code() : leg.error().code, asio::error::connection_reset);
}

TEST(Passthrough, ReportsAFailedPreambleWrite) {
    testing::runCoro(preambleWriteFails);
}

// Extracts the query of a written request head, so a test can rebuild the head around it.
std::string queryOf(const std::string& head) {
    // The result runs from the question mark up to the next space: "GET /x?a=1 HTTP/1.1" gives
    // "?a=1". Without a question mark both searches find nothing and the result is empty.
    const auto q = head.find('?');
    const auto sp = head.find(' ', q);
    return q == std::string::npos || sp == std::string::npos ? "" : head.substr(q, sp - q);
}

// All inputs are constants, so downloadRequest and uploadRequest can rebuild a written head byte
// for byte once they are given its query.
std::shared_ptr<HttpChunked> fixedWrapper(bool gzip) {
    Config cfg;
    cfg.Host = "media.example";
    cfg.UA = "Agent/1.0";
    cfg.Gzip = gzip;
    cfg.KeyHint = "hint";
    return std::make_shared<HttpChunked>(cfg, "ru", "c=1");
}

asio::awaitable<void> downLeg(bool gzip) {
    auto ex = co_await asio::this_coro::executor;
    auto w = fixedWrapper(gzip);
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    // The response head and the start of the body arrive together.
    raw->feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The plain chunk is fed only without gzip, since "hello" is not a gzip stream.
    if (!gzip) {
        raw->feed("5\r\nhello\r\n");
    }
    auto leg = co_await w->ClientLeg(std::move(owned), proto::RoleDown, countingID());
    EXPECT_TRUE(leg.has_value());
    if (!leg) {
        co_return;
    }
    EXPECT_EQ(raw->writes().size(), 1u);
    const std::string head = str(raw->written());
    const std::string q = queryOf(head);
    EXPECT_EQ(q.rfind("?_t=", 0), 0u);
    EXPECT_NE(q.find("&key=hint"), std::string::npos);
    // The query is lifted from the head itself, so this compares everything around it; the two
    // checks above cover the query.
    EXPECT_EQ(head, w->downloadRequest("000102030405060708090a0b0c0d0e0f", q));
    if (!gzip) {
        // The chunk was already waiting behind the response head, so body bytes that were read
        // along with the head must not be lost. Only the 5 data bytes come out, without the
        // framing.
        std::array<char, 16> buf{};
        auto [ec, n] = co_await (*leg)->async_read_some(asio::buffer(buf), asiox::use_nothrow);
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string(buf.data(), n), "hello");
    }
    (*leg)->close();
    // The closing step runs in the background, so the executor needs turns before the final chunk
    // and the close can be seen.
    co_await test::settle(*raw);
    EXPECT_TRUE(raw->closed());
    EXPECT_EQ(str(raw->writes().back()), "0\r\n\r\n");
}

TEST(HttpChunkedLeg, DownLegSendsItsHeadAndReadsTheBodyAfterTheResponseHead) {
    testing::runCoro([] { return downLeg(false); });
    testing::runCoro([] { return downLeg(true); });
}

asio::awaitable<void> upLeg(bool gzip) {
    auto ex = co_await asio::this_coro::executor;
    auto w = fixedWrapper(gzip);
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    // Nothing is fed: the up leg never waits for an answer.
    auto leg = co_await w->ClientLeg(std::move(owned), proto::RoleUp, countingID());
    EXPECT_TRUE(leg.has_value());
    if (!leg) {
        co_return;
    }
    const std::string head = str(raw->written());
    EXPECT_EQ(head, w->uploadRequest("000102030405060708090a0b0c0d0e0f", queryOf(head)));
    // Comparing with the flag checks both directions: the header is there with gzip and absent
    // without it.
    EXPECT_EQ(head.find("Content-Encoding: gzip\r\n") != std::string::npos, gzip);
    const std::string salt(32, 's');
    auto [ec, n] = co_await (*leg)->async_write_some(asio::buffer(salt), asiox::use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, salt.size());
    if (!gzip) {
        // 32 bytes make a size line of 20, because chunk sizes are hexadecimal. With gzip the
        // chunk holds compressed bytes, so this check is skipped.
        EXPECT_EQ(str(raw->writes().back()), "20\r\n" + salt + "\r\n");
    }
    (*leg)->close();
    co_await test::settle(*raw);
}

TEST(HttpChunkedLeg, UpLegSendsItsHeadAndNeverReads) {
    testing::runCoro([] { return upLeg(false); });
    testing::runCoro([] { return upLeg(true); });
}

// Runs one handshake with a failure planted at step failAt and reports through `completed` whether
// a leg came back anyway.
asio::awaitable<void> downLegFailing(int failAt, std::string response, bool* completed) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    raw->failAt = failAt;
    // Delivered in small reads so that the head takes several of them.
    raw->feed(response);
    raw->feedEOF();
    auto w = fixedWrapper(false);
    auto leg = co_await w->ClientLeg(std::move(owned), proto::RoleDown, countingID());
    *completed = leg.has_value();
    if (leg) {
        (*leg)->close();
    }
}

TEST(HttpChunkedLeg, EveryFailingStepOfTheHandshakeEndsInAnError) {
    bool completed = false;
    // Moves the failure one step later on each round until it lies beyond the handshake and a leg
    // is returned. The limit of 10 makes the test fail, not loop on, if that never happens.
    for (int failAt = 0; failAt < 10 && !completed; ++failAt) {
        testing::runCoro([failAt, &completed] {
            return downLegFailing(failAt, "HTTP/1.1 200 OK\r\n\r\n", &completed);
        });
    }
    EXPECT_TRUE(completed);
}

asio::awaitable<void> downLegRefused(std::string response, error_code want) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    owned->feed(response);
    owned->feedEOF();
    auto w = fixedWrapper(false);
    auto leg = co_await w->ClientLeg(std::move(owned), proto::RoleDown, countingID());
    // A leg that succeeds gives an empty error code, which matches none of the expected errors.
    EXPECT_EQ(leg.has_value() ? error_code() : leg.error().code, want) << response;
}

// The refusal keeps the status line, trimmed and quoted, in its text.
asio::awaitable<void> refusalQuotesTheStatusLine() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    // The quotes inside the status line must come back escaped with backslashes, and the line
    // ending must be gone.
    owned->feed("HTTP/1.1 403 Forbidden \"x\"\r\n\r\n");
    auto w = fixedWrapper(false);
    auto leg = co_await w->ClientLeg(std::move(owned), proto::RoleDown, countingID());
    EXPECT_FALSE(leg.has_value());
    EXPECT_EQ(leg.has_value() ? std::string() : leg.error().message(),
              "obfs: unexpected response \"HTTP/1.1 403 Forbidden \\\"x\\\"\"");
}

TEST(HttpChunkedLeg, ARefusalQuotesTheStatusLine) {
    testing::runCoro(refusalQuotesTheStatusLine);
}

TEST(HttpChunkedLeg, DownLegFailsOnABadOrMissingResponse) {
    struct Case {
        std::string response;
        error_code want;
    };
    // The first two are complete heads with a status line that is not accepted; even 200 without
    // its reason text is refused. The last two end before the blank line, so the read error comes
    // through instead.
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", Error::ErrUnexpectedResponse},
        {"HTTP/1.1 200\r\n\r\n", Error::ErrUnexpectedResponse},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n", asio::error::eof},
        {"", asio::error::eof},
    };
    for (const auto& c : cases) {
        testing::runCoro([&c] { return downLegRefused(c.response, c.want); });
    }
}

}  // namespace
}  // namespace vantu::obfs
