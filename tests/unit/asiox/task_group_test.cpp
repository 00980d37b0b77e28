/*
 * Checks, inside coroutines driven by runCoro, that cancelling a TaskGroup lets its owner wait
 * until the tasks have ended, and that a task's exception comes out of that wait.
 */
#include "asiox/task_group.hpp"

#include "asiox/event.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantu::asiox {
namespace {

asio::awaitable<void> waitOn(Event& e, int& ended) {
    // The count rises only if this wait returns normally; an exception here would skip it.
    co_await e.wait();
    ++ended;
}

asio::awaitable<void> failSoon() {
    // This makes the function a coroutine, so the throw happens inside the task and not in the
    // call.
    co_await asio::this_coro::executor;
    throw std::runtime_error("bug");
}

asio::awaitable<void> cancelAllEndsEveryTaskAndWaitReturnsAfterThem() {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    Event never;
    int ended = 0;
    for (int i = 0; i < 3; ++i) {
        group.spawn(waitOn(never, ended));
    }
    EXPECT_EQ(group.size(), 3u);
    group.cancelAll();
    co_await group.wait();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, CancelAllEndsEveryTaskAndWaitReturnsAfterThem) {
    testing::runCoro(cancelAllEndsEveryTaskAndWaitReturnsAfterThem);
}

asio::awaitable<void> aTaskExceptionReachesTheOwner() {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(failSoon());
    EXPECT_THROW(co_await group.wait(), std::runtime_error);
}

TEST(TaskGroup, AnExceptionOfATaskReachesTheOwner) {
    testing::runCoro(aTaskExceptionReachesTheOwner);
}

}  // namespace
}  // namespace vantu::asiox
