/*
 * Checks when a Deadline counts as passed and whether its signal survives a change of time. Each
 * test sets times a few milliseconds away, lets runUntil turn the loop past them, and then looks
 * at the result; without those turns no timer could fire.
 */
#include "asiox/deadline.hpp"

#include "support/run_coro.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace vantu::asiox {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `until`, so that timers due by then have fired.
void runUntil(asio::io_context& io, TimePoint until) {
    asio::steady_timer t(io, until);
    bool done = false;
    t.async_wait([&](error_code) { done = true; });
    // Each turn runs one handler. A turn that finds nothing to run within 1 s ends the loop, so
    // until must be less than 1 s away.
    while (!done && io.run_one_for(1s) > 0) {
    }
}

TEST(Deadline, ZeroTimeMeansNone) {
    asio::io_context io(1);
    Deadline d(io.get_executor());
    d.set(noDeadline);
    runUntil(io, Clock::now() + 5ms);
    EXPECT_FALSE(d.passed());
}

TEST(Deadline, APastTimeFiresAtOnceAndAFutureOneWhenItComes) {
    asio::io_context io(1);
    Deadline d(io.get_executor());
    d.set(Clock::now() - 1s);
    EXPECT_TRUE(d.passed());
    d.set(Clock::now() + 10ms);
    EXPECT_FALSE(d.passed()) << "a new deadline after one passed starts a fresh signal";
    runUntil(io, Clock::now() + 30ms);
    EXPECT_TRUE(d.passed());
}

TEST(Deadline, MovingOrClearingBeforeExpiryKeepsTheSignalOpen) {
    asio::io_context io(1);
    Deadline d(io.get_executor());
    d.set(Clock::now() + 10ms);
    auto before = d.signal();
    d.set(Clock::now() + 1h);
    // 30 ms goes well past the first deadline of 10 ms, so a timer left over from it would show up
    // here.
    runUntil(io, Clock::now() + 30ms);
    EXPECT_FALSE(d.passed()) << "the deadline moved later";
    EXPECT_EQ(d.signal(), before) << "waiters of the moved deadline keep waiting on it";
    d.set(Clock::now() + 10ms);
    d.set(noDeadline);
    runUntil(io, Clock::now() + 30ms);
    EXPECT_FALSE(d.passed()) << "the deadline was cleared";
}

TEST(Deadline, MovingEarlierWakesWaitersOfTheSameSignal) {
    asio::io_context io(1);
    Deadline d(io.get_executor());
    d.set(Clock::now() + 1h);
    auto signal = d.signal();
    // The signal taken under the 1 h deadline must be set at the new 5 ms one, so a waiter need
    // not fetch it again.
    d.set(Clock::now() + 5ms);
    runUntil(io, Clock::now() + 30ms);
    EXPECT_TRUE(signal->isSet());
}

}  // namespace
}  // namespace vantu::asiox
