/*
 * Exercises the pool of pairs against an in-process FakeServer whose policy picks the answer for
 * each connection attempt, counted from 0. Each test body is a coroutine that a TEST runs to
 * completion through runCoro. Results are read from ReadyPairs, AdmissionCode, the server's
 * counters and the events that the pool logs into a memory sink. Work after Start goes on in the
 * background, so the tests poll for a state before checking it, and they wait for the pool to end
 * before they return.
 */
#include "mux/pool.hpp"

#include "asiox/sleep.hpp"
#include "diag/memory_sink.hpp"
#include "fake_server.hpp"
#include "mux/errors.hpp"
#include "mux/stream.hpp"
#include "proto/errors.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace vantu::mux {
namespace {

using asiox::Clock;
using test::Answer;
using test::FakeServer;

// The sink and the server are shared by every pool built from one fixture, so event counts and
// attempt numbers add up over the whole test and are not reset between steps.
struct Fixture {
    std::shared_ptr<diag::MemorySink> sink = std::make_shared<diag::MemorySink>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();

    Config config(int pairs) const {
        Config cfg;
        cfg.PSK = test::testPSK;
        cfg.Caps = proto::CapUDP;
        cfg.Pairs = pairs;
        cfg.Dial = server->dialer();
        cfg.Logger = diag::Logger::forSink(sink, "client", diag::Level::Debug);
        // Millisecond backoffs let several retries fit well inside the time that eventually
        // allows.
        cfg.MinBackoff = 2ms;
        cfg.MaxBackoff = 8ms;
        return cfg;
    }

    std::size_t count(std::string_view event) const { return sink->events(event).size(); }
};

proto::Addr target() {
    proto::Addr a;
    a.Type = proto::AddrDomain;
    a.Host = "example.org";
    a.Port = 443;
    return a;
}

// Waits (bounded) until `done()` holds.
asio::awaitable<bool> eventually(std::function<bool()> done) {
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000; ++i) {
        if (done()) {
            co_return true;
        }
        // Sleeping suspends this coroutine, which lets the pool and the server make progress
        // between two checks.
        co_await asiox::sleepFor(ctx, 1ms);
    }
    // One last check catches a condition that became true during the final sleep.
    co_return done();
}

TEST(Backoff, DoublesFromHalfASecondToThirtySecondsWithJitterUpToHalf) {
    // Each entry is the shortest and longest delay for one step. The base doubles from 500ms up to
    // 16s; the next doubling would give 32s and is cut to 30s, and the repeated last entry shows
    // that it stays there.
    const std::vector<std::pair<Clock::duration, Clock::duration>> windows = {
        {500ms, 750ms}, {1s, 1500ms}, {2s, 3s},   {4s, 6s},
        {8s, 12s},      {16s, 24s},   {30s, 45s}, {30s, 45s}};
    Clock::duration backoff = defaultMinBackoff;
    for (const auto& [lo, hi] : windows) {
        EXPECT_EQ(retryDelay(backoff, 0), lo);
        // A random value of half the backoff gives the longest delay: 500ms plus 250ms is 750ms in
        // the first step.
        EXPECT_EQ(retryDelay(backoff, static_cast<std::uint64_t>(backoff.count() / 2)), hi);
        // Even the largest 64-bit random value must not push the delay past the upper end or
        // overflow it.
        EXPECT_LE(retryDelay(backoff, ~std::uint64_t{0}), hi);
        backoff = nextBackoff(backoff, defaultMaxBackoff);
    }
}

asio::awaitable<void> startRefusesBadUse() {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = asiox::Context::background(ex);
    Fixture fx;
    {
        auto cfg = fx.config(0);
        auto pool = Pool::NewPool(ex, cfg);
        const error_code ec = co_await pool->Start(ctx);
        EXPECT_EQ(ec, Error::errPoolConfig);
        EXPECT_EQ(ec.message(), "mux: positive pair count and dialer required");
    }
    {
        auto cfg = fx.config(1);
        cfg.Dial = nullptr;
        auto pool = Pool::NewPool(ex, cfg);
        const error_code ec = co_await pool->Start(ctx);
        EXPECT_EQ(ec, Error::errPoolConfig);
    }
    {
        auto pool = Pool::NewPool(ex, fx.config(1));
        const error_code first = co_await pool->Start(ctx);
        EXPECT_FALSE(first);
        const error_code second = co_await pool->Start(ctx);
        EXPECT_EQ(second.message(), "mux: pool already started");
        // The refused second Start leaves the pool from the first one running, so it still has to
        // be closed and waited for.
        pool->Close();
        co_await pool->wait();
    }
    {
        // Closing before the first Start is final: the later Start reports a closed pool instead
        // of connecting.
        auto pool = Pool::NewPool(ex, fx.config(1));
        pool->Close();
        const error_code ec = co_await pool->Start(ctx);
        EXPECT_EQ(ec, Error::ErrPoolClosed);
    }
}

TEST(Pool, StartRefusesBadConfigurationsAndSecondStarts) {
    testing::runCoro(startRefusesBadUse);
}

asio::awaitable<void> secondInitialPairFails() {
    auto ex = co_await asio::this_coro::executor;
    Fixture fx;
    // Attempt 0 is accepted and attempt 1 refused, so Start fails with one pair already up and one
    // still to be tried.
    fx.server->policy = [](int attempt) { return attempt == 1 ? Answer::refuse2 : Answer::accept; };
    auto pool = Pool::NewPool(ex, fx.config(3));
    const error_code ec = co_await pool->Start(asiox::Context::background(ex));
    EXPECT_EQ(ec, proto::Error::ErrDeviceLimit);
    EXPECT_EQ(pool->AdmissionCode(), 2u);
    EXPECT_EQ(pool->ReadyPairs(), 0);
    // No Close is needed here, as the failed Start shuts the pool down itself. Waiting first makes
    // sure the first pair's closing event is in the sink before it is counted.
    co_await pool->wait();
    auto closed = fx.sink->events("pair_closed");
    EXPECT_EQ(closed.size(), 1u) << "the first pair was closed";
    if (!closed.empty()) {
        EXPECT_EQ(closed[0].at("reason").as_string(), "shutdown");
    }
    EXPECT_EQ(fx.server->attempts, 2) << "the third pair is never tried";
    EXPECT_EQ(fx.count("pair_connect_failed"), 1u);
}

TEST(Pool, AFailingSecondInitialPairFailsStartAndClosesTheFirst) {
    testing::runCoro(secondInitialPairFails);
}

asio::awaitable<void> roundRobin() {
    auto ex = co_await asio::this_coro::executor;
    Fixture fx;
    auto cfg = fx.config(3);
    cfg.MinBackoff = 1h;  // a lost pair stays lost for the test
    auto pool = Pool::NewPool(ex, cfg);
    auto ctx = asiox::Context::background(ex);
    const error_code started = co_await pool->Start(ctx);
    EXPECT_FALSE(started);
    EXPECT_EQ(pool->ReadyPairs(), 3);
    // Four opens use slots 0, 1, 2, 0: the server sessions see 2, 1 and 1 SYNs.
    std::vector<std::unique_ptr<asiox::ByteStream>> streams;
    for (int i = 0; i < 4; ++i) {
        auto s = co_await pool->Open(ctx, target());
        EXPECT_TRUE(s.has_value());
        streams.push_back(std::move(s.value()));
    }
    auto& syns = fx.server->syns;
    // Open can return before the server has read the SYN, so the test waits for all four to arrive
    // before it checks how they were spread.
    const bool seen =
        co_await eventually([&] { return syns[0].size() + syns[1].size() + syns[2].size() == 4; });
    EXPECT_TRUE(seen);
    EXPECT_EQ(syns[0].size(), 2u);
    EXPECT_EQ(syns[1].size(), 1u);
    EXPECT_EQ(syns[2].size(), 1u);

    // With slot 1 lost, the call that starts there (the fifth) falls through to slot 2.
    fx.server->peers[1]->down->close();
    // The pool has to notice the loss before the next Open; otherwise that call could still pick
    // the dying pair in slot 1.
    const bool gone = co_await eventually([&] { return pool->ReadyPairs() == 2; });
    EXPECT_TRUE(gone);
    auto fifth = co_await pool->Open(ctx, target());
    EXPECT_TRUE(fifth.has_value());
    // Slot 2 already had one SYN from the first round, so a second one shows that the fifth stream
    // landed there.
    const bool landed = co_await eventually([&] { return syns[2].size() == 2; });
    EXPECT_TRUE(landed);
    EXPECT_EQ(syns[0].size(), 2u);
    streams.clear();
    fifth->reset();
    pool->Close();
    co_await pool->wait();
}

TEST(Pool, OpenGoesRoundRobinAndSkipsAnEmptySlot) {
    testing::runCoro(roundRobin);
}

asio::awaitable<void> admissionCodeIsKept() {
    auto ex = co_await asio::this_coro::executor;
    Fixture fx;
    // attempt 0: the initial pair; 1: refused with code 2; 2: dial refused; 3: accepted.
    fx.server->policy = [](int attempt) {
        switch (attempt) {
            case 1:
                return Answer::refuse2;
            case 2:
                return Answer::refuseDialWithDetail;
            default:
                return Answer::accept;
        }
    };
    std::vector<std::uint32_t> seen;
    auto cfg = fx.config(1);
    auto pool = Pool::NewPool(ex, cfg);
    const error_code started = co_await pool->Start(asiox::Context::background(ex));
    EXPECT_FALSE(started);
    EXPECT_EQ(pool->AdmissionCode(), 0u);
    // Dropping the only pair starts the replacement: attempts 1 and 2 fail as the policy says, and
    // attempt 3 brings the pair back.
    fx.server->dropAll();
    // Both conditions are awaited together, so the checks below don't depend on whether the event
    // or the ready count changes first.
    const bool recovered = co_await eventually(
        [&] { return fx.count("pair_recovered") == 1 && pool->ReadyPairs() == 1; });
    EXPECT_TRUE(recovered);
    EXPECT_EQ(pool->AdmissionCode(), 0u) << "success resets the code";
    auto failed = fx.sink->events("pair_connect_failed");
    EXPECT_EQ(failed.size(), 2u);
    // EXPECT_EQ doesn't stop the test on a mismatch, so the size is tested again before indexing.
    if (failed.size() == 2) {
        EXPECT_EQ(failed[0].at("stage").as_string(), "handshake");
        EXPECT_EQ(failed[1].at("stage").as_string(), "dial_up");
        EXPECT_EQ(failed[1].at("reason").as_string(), "connection_refused");
        EXPECT_EQ(failed[1].at("error").as_string(), test::refusedDialText)
            << "the dialler's own text reaches the log";
    }
    auto retries = fx.sink->events("pair_retry_scheduled");
    // One retry is scheduled for the lost pair and one after each of the two failures, which makes
    // three, numbered from 1.
    EXPECT_EQ(retries.size(), 3u);
    if (retries.size() == 3) {
        EXPECT_EQ(retries[0].at("attempt").as_int64(), 1);
        EXPECT_EQ(retries[2].at("attempt").as_int64(), 3);
    }
    pool->Close();
    co_await pool->wait();
}

TEST(Pool, ALostPairIsReplacedAndTheAdmissionCodeFollowsTheRules) {
    testing::runCoro(admissionCodeIsKept);
}

// A replacement pair whose up leg has another local address than the lost one logs
// "local_network_changed"; one with the same address does not.
asio::awaitable<void> localNetworkChange() {
    auto ex = co_await asio::this_coro::executor;
    Fixture fx;
    auto pool = Pool::NewPool(ex, fx.config(1));
    const error_code started = co_await pool->Start(asiox::Context::background(ex));
    EXPECT_FALSE(started);
    fx.server->dropAll();
    const bool sameAddress = co_await eventually([&] { return fx.count("pair_recovered") == 1; });
    EXPECT_TRUE(sameAddress);
    EXPECT_EQ(fx.count("local_network_changed"), 0u);

    // The address is changed before the pair is dropped, so that the replacement already dials
    // from the new one.
    fx.server->clientIP = asio::ip::make_address("127.0.0.2");
    fx.server->dropAll();
    // The sink still holds the first recovery, so the second one brings the count to 2.
    const bool otherAddress = co_await eventually([&] { return fx.count("pair_recovered") == 2; });
    EXPECT_TRUE(otherAddress);
    const auto changed = fx.sink->events("local_network_changed");
    EXPECT_EQ(changed.size(), 1u);
    if (changed.size() == 1) {
        EXPECT_TRUE(changed[0].contains("pair"));
        EXPECT_EQ(changed[0].at("slot").as_int64(), 0);
    }
    pool->Close();
    co_await pool->wait();
}

TEST(Pool, AReplacementFromAnotherLocalAddressLogsLocalNetworkChanged) {
    testing::runCoro(localNetworkChange);
}

asio::awaitable<void> refusalThenTimeoutKeepsTheCode() {
    auto ex = co_await asio::this_coro::executor;
    Fixture fx;
    fx.server->policy = [](int attempt) {
        // Only attempt 1 carries an admission code; from attempt 2 on the dial itself fails and
        // brings none.
        return attempt == 0 ? Answer::accept : attempt == 1 ? Answer::refuse2 : Answer::refuseDial;
    };
    auto pool = Pool::NewPool(ex, fx.config(1));
    const error_code started = co_await pool->Start(asiox::Context::background(ex));
    EXPECT_FALSE(started);
    fx.server->dropAll();
    // With a single slot, a fourth attempt means that attempt 2 has already failed, so at least
    // one failure without a code came after the refusal.
    const bool tried = co_await eventually([&] { return fx.server->attempts >= 4; });
    EXPECT_TRUE(tried);
    EXPECT_EQ(pool->AdmissionCode(), 2u) << "failures without a code leave a refusal standing";
    pool->Close();
    co_await pool->wait();
}

TEST(Pool, AFailureWithoutACodeLeavesTheStoredRefusal) {
    testing::runCoro(refusalThenTimeoutKeepsTheCode);
}

asio::awaitable<bool> accessEnded(const asiox::Context&) {
    co_return true;
}

asio::awaitable<void> checkAccessTurnsFailuresIntoAccessEnded() {
    auto ex = co_await asio::this_coro::executor;
    Fixture fx;
    fx.server->policy = [](int) { return Answer::hangUp; };
    auto cfg = fx.config(1);
    int checks = 0;
    // The count goes up when the pool calls the hook, and the coroutine it returns answers at once
    // that access has ended. The counter is captured by reference and both pools copy this hook,
    // so both must be finished before the test returns.
    cfg.CheckAccess = [&checks](const asiox::Context& c) {
        ++checks;
        return accessEnded(c);
    };
    auto pool = Pool::NewPool(ex, cfg);
    // The hang-up has no code of its own, so the hook is asked once and its answer becomes both
    // the error and admission code 4.
    const error_code ec = co_await pool->Start(asiox::Context::background(ex));
    EXPECT_EQ(ec, proto::Error::ErrAccessEnded);
    EXPECT_EQ(pool->AdmissionCode(), 4u);
    EXPECT_EQ(checks, 1);

    // A cancelled attempt never asks.
    auto cancelled = asiox::Context::background(ex);
    cancelled.cancel();
    auto pool2 = Pool::NewPool(ex, cfg);
    const error_code ec2 = co_await pool2->Start(cancelled);
    EXPECT_TRUE(ec2);
    // The counter is shared with the first pool, so a value still at 1 proves that the second one
    // never asked.
    EXPECT_EQ(checks, 1);
    co_await pool->wait();
    co_await pool2->wait();
}

TEST(Pool, CheckAccessTurnsAnUncodedFailureIntoAccessEnded) {
    testing::runCoro(checkAccessTurnsFailuresIntoAccessEnded);
}

asio::awaitable<void> cancellingStartContextClosesAll() {
    auto ex = co_await asio::this_coro::executor;
    Fixture fx;
    auto pool = Pool::NewPool(ex, fx.config(3));
    auto run = asiox::Context::background(ex);
    const error_code started = co_await pool->Start(run);
    EXPECT_FALSE(started);
    // The context given to Start governs the pool for its whole life, not just for the call:
    // cancelling it later closes all pairs, and wait returns without a Close.
    run.cancel();
    co_await pool->wait();
    EXPECT_EQ(pool->ReadyPairs(), 0);
    auto closed = fx.sink->events("pair_closed");
    EXPECT_EQ(closed.size(), 3u);
    for (const auto& e : closed) {
        EXPECT_EQ(e.at("reason").as_string(), "shutdown");
    }
    // A fresh context is used so that the error can only come from the closed pool and not from
    // the cancelled context.
    auto opened = co_await pool->Open(asiox::Context::background(ex), target());
    EXPECT_EQ(opened.error(), Error::ErrPoolClosed);
}

TEST(Pool, CancellingTheStartContextClosesEverything) {
    testing::runCoro(cancellingStartContextClosesAll);
}

}  // namespace
}  // namespace vantu::mux
