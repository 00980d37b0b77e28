/*
 * Checks when traffic counts as a burst and which lookups a burst then makes. The first two tests
 * drive the plain window state with made-up times, so they need neither a clock nor a loop. The
 * last one runs the whole object in a coroutine, with a lookup function that writes host and
 * deadline into a shared record, which the test reads once the coroutine has ended.
 */
#include "clientcore/burst_dns.hpp"

#include "support/run_coro.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vantu::clientcore {
namespace {

using namespace std::chrono_literals;

TEST(BurstDNS, WindowDecisions) {
    const asiox::TimePoint t0 = asiox::TimePoint() + 1000s;
    struct Step {
        asiox::Clock::duration at;
        std::uint64_t bytes;
        bool burst;
    };
    // The rows fix the edges: 65535 bytes are too few and one more byte is enough, while 40000 and
    // 30000 make a burst 500 ms apart but not a full second apart, because the second amount then
    // opens a new window.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"70 KB within one second, then quiet for the pause",
         {{0s, 40000, false}, {500ms, 30000, true}, {10s, 70000, false}, {29s, 70000, false}}},
        {"after the pause a new burst counts", {{0s, 70000, true}, {31s, 70000, true}}},
        {"a new window starts after one second", {{0s, 40000, false}, {1s, 30000, false}}},
        {"zero bytes change nothing", {{0s, 65535, false}, {100ms, 0, false}, {200ms, 1, true}}},
    };
    for (const auto& c : cases) {
        BurstWindowState w;
        for (const Step& s : c.steps) {
            const bool burst = w.observe(t0 + s.at, s.bytes, false);
            EXPECT_EQ(burst, s.burst) << c.name << " at " << s.at.count();
            // observe also answers false while a burst is running, so it is marked as finished
            // here; the false results at 10 s and 29 s then come from the pause alone.
            if (burst) {
                w.finished();
            }
        }
    }
}

TEST(BurstDNS, NothingWhileRunningOrAfterTheUpstreamEnded) {
    const asiox::TimePoint t0 = asiox::TimePoint() + 1000s;
    BurstWindowState w;
    EXPECT_FALSE(w.observe(t0, 100000, true));
    w.running = true;
    EXPECT_FALSE(w.observe(t0, 100000, false));
    // Neither refused call started the pause, so the same amount at the same time counts once
    // nothing is running.
    w.finished();
    EXPECT_TRUE(w.observe(t0, 100000, false));
}

TEST(BurstDNS, PicksTwoDifferentHostsCoveringEveryPair) {
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (std::uint64_t a = 0; a < burstHosts.size(); ++a) {
        // The second number has one value fewer, as the first host is already taken: three hosts
        // would give 3 × 2 = 6 calls and, by the size check below, 6 different ordered pairs.
        for (std::uint64_t b = 0; b + 1 < burstHosts.size(); ++b) {
            const auto p = pickBurstHosts(a, b);
            EXPECT_NE(p.first, p.second);
            EXPECT_LT(p.second, burstHosts.size());
            seen.insert(p);
        }
    }
    EXPECT_EQ(seen.size(), burstHosts.size() * (burstHosts.size() - 1));
}

struct Looked {
    std::vector<std::string> hosts;
    std::vector<bool> limited;
};

asio::awaitable<void> recordLookup(std::shared_ptr<Looked> looked, asiox::Context ctx,
                                   std::string host) {
    looked->hosts.push_back(host);
    looked->limited.push_back(ctx.deadline() != asiox::noDeadline);
    co_return;
}

asio::awaitable<void> burstRun(std::shared_ptr<Looked> looked) {
    const auto ex = co_await asio::this_coro::executor;
    auto burst = std::make_shared<BurstDNS>(asiox::Context::background(ex),
                                            [looked](const asiox::Context& ctx, std::string host) {
                                                return recordLookup(looked, ctx, std::move(host));
                                            });
    burst->observe(burstBytes);
    burst->observe(burstBytes);  // within the pause: no second task
    co_await burst->resolve();
    EXPECT_FALSE(burst->running());
}

TEST(BurstDNS, ResolveLooksUpTwoListedNamesUnderALimit) {
    auto looked = std::make_shared<Looked>();
    testing::runCoro([looked] { return burstRun(looked); });
    // One lookup pair from the task started by observe, one from the direct call.
    ASSERT_EQ(looked->hosts.size(), 4u);
    EXPECT_NE(looked->hosts[0], looked->hosts[1]);
    for (const std::string& h : looked->hosts) {
        EXPECT_NE(std::find(burstHosts.begin(), burstHosts.end(), h), burstHosts.end()) << h;
    }
    for (const bool limited : looked->limited) {
        EXPECT_TRUE(limited);
    }
}

}  // namespace
}  // namespace vantu::clientcore
