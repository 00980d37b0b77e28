#include "asiox/queue.hpp"

#include "asiox/event.hpp"
#include "asiox/sleep.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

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

// Producers waiting for room are served in the order they came: freed room goes to the
// longest-waiting one, never to a newcomer, and a producer whose stop or deadline came
// keeps its item while room goes on to the next.
TEST(Queue, RoomGoesToWaitingProducersInArrivalOrder) {
    asio::io_context io(1);
    Queue<int> q(1);
    Event gaveUp;
    q.tryPush(0);
    std::vector<std::pair<int, WaitStatus::Kind>> outcomes;
    auto producer = [&](int v, Stops stops) {
        auto item = std::make_shared<int>(v);
        asio::co_spawn(io, q.push(*item, stops),
                       [&outcomes, item, v](std::exception_ptr e, WaitStatus st) {
                           EXPECT_FALSE(e);
                           outcomes.emplace_back(v, st.kind);
                           if (!st) {
                               EXPECT_EQ(*item, v) << "a producer that gave up keeps its item";
                           }
                       });
        io.poll();
    };
    producer(1, Stops());
    producer(2, Stops(gaveUp));
    producer(3, Stops());
    producer(4, Stops());
    EXPECT_TRUE(outcomes.empty()) << "all four wait for room";

    std::vector<int> popped;
    popped.push_back(*q.tryPop());
    int newcomer = 9;
    EXPECT_FALSE(q.tryPush(newcomer)) << "a newcomer must not take room from waiting producers";
    gaveUp.set();  // producer 2 gives up before room reaches it
    for (int i = 0; i < 8 && popped.size() < 4; ++i) {
        io.poll();
        if (auto v = q.tryPop()) {
            popped.push_back(*v);
        }
    }
    io.poll();
    const std::vector<int> wantPopped = {0, 1, 3, 4};
    EXPECT_EQ(popped, wantPopped);
    ASSERT_EQ(outcomes.size(), 4u);
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes[0], std::make_pair(1, WaitStatus::ok));
    EXPECT_EQ(outcomes[1], std::make_pair(2, WaitStatus::stopped));
    EXPECT_EQ(outcomes[2], std::make_pair(3, WaitStatus::ok));
    EXPECT_EQ(outcomes[3], std::make_pair(4, WaitStatus::ok));
    EXPECT_TRUE(q.tryPush(newcomer)) << "with nobody waiting, room is anybody's";
}

// Room freed while the only producer ahead is giving up is not lost: when that producer
// leaves, the room goes to the one that came after it, without waiting for another pop.
asio::awaitable<void> pushAndRecord(Queue<int>* q, int v, bool* done) {
    int item = v;
    const WaitStatus st = co_await q->push(item);
    EXPECT_TRUE(st);
    *done = true;
}

asio::awaitable<void> pushUntilStopped(Queue<int>* q, Event* stop, bool* done) {
    int item = 1;
    const WaitStatus st = co_await q->push(item, Stops(*stop));
    EXPECT_EQ(st.kind, WaitStatus::stopped);
    *done = true;
}

asio::awaitable<void> roomPassesOnFromAProducerThatGivesUp() {
    auto ex = co_await asio::this_coro::executor;
    Queue<int> q(1);
    Event gaveUp;
    q.tryPush(0);
    bool firstDone = false;
    asio::co_spawn(ex, pushUntilStopped(&q, &gaveUp, &firstDone), Rethrow{});
    co_await asio::post(ex, asio::use_awaitable);  // the first producer now waits
    gaveUp.set();                                  // ...and is about to give up
    EXPECT_EQ(q.tryPop(), 0);                      // room that must not go to it
    bool secondDone = false;
    // Started from within the loop, the second producer runs at once, before the first one
    // has left: it may take the room straight away or when the first leaves, never later.
    asio::co_spawn(ex, pushAndRecord(&q, 2, &secondDone), Rethrow{});
    for (int i = 0; i < 20 && !(firstDone && secondDone); ++i) {
        co_await asio::post(ex, asio::use_awaitable);
    }
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone) << "the room went on to the second producer";
    EXPECT_EQ(q.tryPop(), 2);
}

TEST(Queue, RoomIsNotLostWhenTheProducerAheadGivesUp) {
    testing::runCoro(roomPassesOnFromAProducerThatGivesUp);
}

// Wake-ups reach waiters in the order they started waiting.
TEST(Notifier, WakesTheOldestWaiterFirst) {
    asio::io_context io(1);
    Notifier n;
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(io, waitAny(Sources(&n)), [&order, i](std::exception_ptr e, WakeReason r) {
            EXPECT_FALSE(e);
            EXPECT_EQ(r, WakeReason::woken);
            order.push_back(i);
        });
        io.poll();
    }
    n.notifyAll();
    io.poll();
    const std::vector<int> want = {0, 1, 2, 3};
    EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace vantu::asiox
