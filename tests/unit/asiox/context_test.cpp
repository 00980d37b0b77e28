/*
 * Checks how a context ends: by cancel, through its parent or at a deadline, and what that does to
 * registered callbacks and to a sleep. Apart from the sleep, which runs as a coroutine, the tests
 * hold their own io_context and run it by hand, or not at all, so they can tell what happens
 * inside a call from what needs the loop.
 */
#include "asiox/context.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace vantu::asiox {
namespace {

using namespace std::chrono_literals;

TEST(Context, AfterCancelRunsOnceAndNeverAfterWithdrawal) {
    asio::io_context io(1);
    auto ctx = Context::background(io.get_executor());
    int kept = 0;
    int withdrawn = 0;
    Registration keep = ctx.afterCancel([&] { ++kept; });
    Registration drop = ctx.afterCancel([&] { ++withdrawn; });
    EXPECT_TRUE(drop.withdraw());
    ctx.cancel();
    ctx.cancel();
    io.run();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(withdrawn, 0);
    EXPECT_FALSE(keep.withdraw()) << "a callback that already ran is not pending";
}

TEST(Context, AfterCancelOnAnEndedContextRunsSoonUnlessWithdrawn) {
    asio::io_context io(1);
    auto ctx = Context::background(io.get_executor());
    ctx.cancel();
    int ran = 0;
    int withdrawn = 0;
    Registration a = ctx.afterCancel([&] { ++ran; });
    {
        // Leaving the block destroys b, which withdraws its callback before the loop gets to run
        // it.
        Registration b = ctx.afterCancel([&] { ++withdrawn; });
    }
    EXPECT_EQ(ran, 0) << "never from inside afterCancel itself";
    io.run();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(withdrawn, 0);
}

TEST(Context, ACallbackMayWithdrawAnotherThatHasNotRunYet) {
    asio::io_context io(1);
    auto ctx = Context::background(io.get_executor());
    int second = 0;
    Registration b;
    // b is captured by reference and still empty here; it gets its registration on the next line,
    // before cancel can start the callback.
    Registration a = ctx.afterCancel([&] { b.withdraw(); });
    b = ctx.afterCancel([&] { ++second; });
    ctx.cancel();
    EXPECT_EQ(second, 0);
}

TEST(Context, ChildrenEndWithTheirParentButNotTheOtherWay) {
    asio::io_context io(1);
    auto root = Context::background(io.get_executor());
    auto child = root.withCancel();
    auto grandchild = child.withCancel();
    auto sibling = root.withCancel();
    // The loop never runs in this test, so cancel itself must reach the grandchild before it
    // returns.
    child.cancel();
    EXPECT_TRUE(grandchild.isDone());
    EXPECT_EQ(grandchild.err(), Error::canceled);
    EXPECT_FALSE(root.isDone());
    EXPECT_FALSE(sibling.isDone());
    root.cancel();
    EXPECT_TRUE(sibling.isDone());
    EXPECT_TRUE(root.withCancel().isDone()) << "a child of an ended context starts ended";
}

TEST(Context, DeadlineEndsTheContextAndTheEarlierOneWins) {
    asio::io_context io(1);
    auto root = Context::background(io.get_executor());
    auto outer = root.withTimeout(20ms);
    auto inner = outer.withTimeout(1h);
    // The 1 h asked for is capped at the parent's 20 ms.
    EXPECT_EQ(inner.deadline(), outer.deadline());
    // Two seconds is only an upper bound: run_for returns as soon as the loop has no work left.
    io.run_for(2s);
    EXPECT_EQ(outer.err(), Error::deadlineExceeded);
    EXPECT_EQ(inner.err(), Error::deadlineExceeded);
    EXPECT_TRUE(isTimeout(outer.err()));
    EXPECT_FALSE(root.isDone());
    // A deadline already in the past ends the child without the loop running again.
    EXPECT_EQ(root.withTimeout(-1s).err(), Error::deadlineExceeded);
}

asio::awaitable<void> sleepEndsEarlyWithTheContext() {
    auto ctx = Context::background(co_await asio::this_coro::executor).withTimeout(10ms);
    const auto start = Clock::now();
    const error_code ec = co_await sleepFor(ctx, 1h);
    EXPECT_EQ(ec, Error::deadlineExceeded);
    EXPECT_LT(Clock::now() - start, 1h);
    // No error means that the full sleep elapsed.
    EXPECT_FALSE(co_await sleepFor(Context::background(ctx.executor()), 1ms));
}

TEST(Context, SleepEndsWithItsContext) {
    testing::runCoro(sleepEndsEarlyWithTheContext);
}

}  // namespace
}  // namespace vantu::asiox
