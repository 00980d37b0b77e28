#include "asiox/queue.hpp"

#include "asiox/event.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vantu::asiox {
namespace {

using namespace std::chrono_literals;

TEST(Queue, TryPushKeepsTheValueWhenFull) {
    Queue<std::unique_ptr<int>> q(1);
    auto a = std::make_unique<int>(1);
    auto b = std::make_unique<int>(2);
    EXPECT_TRUE(q.tryPush(a));
    EXPECT_FALSE(q.tryPush(b));
    ASSERT_NE(b, nullptr) << "a refused value stays with the caller";
    EXPECT_EQ(**q.tryPop(), 1);
    EXPECT_FALSE(q.tryPop().has_value());
}

TEST(Queue, TryPushWithStopsAddsNothingOnceAStopIsTriggered) {
    Queue<std::unique_ptr<int>> q(2);
    Event closed;
    auto a = std::make_unique<int>(1);
    EXPECT_TRUE(q.tryPush(a, Stops(closed)));
    closed.set();
    auto b = std::make_unique<int>(2);
    EXPECT_FALSE(q.tryPush(b, Stops(closed))) << "a triggered stop wins over room";
    ASSERT_NE(b, nullptr) << "a refused value stays with the caller";
    EXPECT_EQ(**q.tryPop(), 1);
    EXPECT_FALSE(q.tryPop().has_value());
}

TEST(Queue, ACancelledPopEitherDeliversTheItemOrLeavesIt) {
    asio::io_context io(1);
    Queue<int> q(4);
    asio::cancellation_signal cancel;
    bool completed = false;
    std::optional<int> delivered;
    asio::co_spawn(
        io, q.pop(),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr e, std::pair<WaitStatus, std::optional<int>> r) {
                completed = true;
                EXPECT_FALSE(e);
                delivered = r.second;
            }));
    io.poll();
    // The item arrives and the cancellation follows before the waiter gets to run.
    q.tryPush(7);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(completed);
    const std::optional<int> left = q.tryPop();
    EXPECT_NE(delivered.has_value(), left.has_value()) << "exactly one place holds the item";
    EXPECT_EQ(delivered.value_or(0) + left.value_or(0), 7);
}

TEST(Queue, ACancelledPopWithNothingQueuedReportsCancellation) {
    asio::io_context io(1);
    Queue<int> q(4);
    asio::cancellation_signal cancel;
    std::optional<WaitStatus> outcome;
    asio::co_spawn(
        io, q.pop(),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr e, std::pair<WaitStatus, std::optional<int>> r) {
                EXPECT_FALSE(e);
                outcome = r.first;
            }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, WaitStatus::cancelled);
    q.tryPush(1);
    EXPECT_EQ(q.tryPop(), 1);
}

asio::awaitable<std::optional<int>> popOne(Queue<int>& q) {
    auto [st, item] = co_await q.pop();
    co_return item;
}

asio::awaitable<void> raceOfTwoPopsLosesNothing() {
    using namespace asio::experimental::awaitable_operators;
    Queue<int> a(4);
    Queue<int> b(4);
    auto ex = co_await asio::this_coro::executor;
    // Both queues get an item in the same turn of the loop: one pop wins the race, the
    // other must leave its item where it was.
    asio::post(ex, [&] {
        a.tryPush(1);
        b.tryPush(2);
    });
    auto won = co_await (popOne(a) || popOne(b));
    const int got = won.index() == 0 ? *std::get<0>(won) : *std::get<1>(won);
    const std::size_t left = a.size() + b.size();
    EXPECT_EQ(left, 1u);
    auto rest = a.empty() ? b.tryPop() : a.tryPop();
    EXPECT_EQ(got + rest.value_or(100), 3);
}

TEST(Queue, TheLoserOfARaceLeavesItsItem) {
    testing::runCoro(raceOfTwoPopsLosesNothing);
}

asio::awaitable<void> selectTakesFromOneQueueOnly() {
    Queue<int> control(2);
    Queue<int> outbound(2);
    Event done;
    outbound.tryPush(10);
    control.tryPush(20);
    WaitStatus st =
        co_await waitUntil([&] { return !control.empty() || !outbound.empty(); },
                           Sources(&control.readable(), &outbound.readable()), Stops(done));
    EXPECT_TRUE(st);
    auto first = control.tryPop();
    EXPECT_EQ(first, 20);
    EXPECT_EQ(outbound.size(), 1u) << "the other queue keeps its item";
    done.set();
    st = co_await waitUntil([&] { return false; }, Sources(&control.readable()), Stops(done));
    EXPECT_EQ(st.kind, WaitStatus::stopped);
}

TEST(Queue, SelectOverSeveralQueuesNeverLosesAnItem) {
    testing::runCoro(selectTakesFromOneQueueOnly);
}

asio::awaitable<void> pushWaitsForRoomAndStops() {
    Queue<int> q(1);
    Event closed;
    auto ex = co_await asio::this_coro::executor;
    q.tryPush(1);
    asio::post(ex, [&] { q.tryPop(); });
    int v = 2;
    WaitStatus st = co_await q.push(v, Stops(closed));
    EXPECT_TRUE(st);
    EXPECT_EQ(q.tryPop(), 2);

    q.tryPush(3);
    asio::post(ex, [&] { closed.set(); });
    int w = 4;
    st = co_await q.push(w, Stops(closed));
    EXPECT_EQ(st.kind, WaitStatus::stopped);
    EXPECT_EQ(q.size(), 1u);

    int x = 5;
    st = co_await q.push(x, Stops(), Clock::now() + 5ms);
    EXPECT_EQ(st.kind, WaitStatus::timedOut);

    // A stop that is already triggered wins even though there is room.
    q.tryPop();
    st = co_await q.push(x, Stops(closed));
    EXPECT_EQ(st.kind, WaitStatus::stopped);
    EXPECT_TRUE(q.empty());
}

TEST(Queue, PushWaitsForRoomUntilAStopOrTheDeadline) {
    testing::runCoro(pushWaitsForRoomAndStops);
}

asio::awaitable<void> popPrefersAnItemOverAStop() {
    Queue<int> q(2);
    Event done;
    done.set();
    q.tryPush(1);
    auto [st, item] = co_await q.pop(Stops(done));
    EXPECT_TRUE(st);
    EXPECT_EQ(item, 1);
    auto [st2, none] = co_await q.pop(Stops(done));
    EXPECT_EQ(st2.kind, WaitStatus::stopped);
    EXPECT_FALSE(none.has_value());
}

TEST(Queue, PopDrainsBufferedItemsBeforeReportingAStop) {
    testing::runCoro(popPrefersAnItemOverAStop);
}

}  // namespace
}  // namespace vantu::asiox
