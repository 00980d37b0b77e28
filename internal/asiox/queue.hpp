#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"
#include "asiox/wait.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vantu::asiox {

/// A bounded FIFO queue handing items from producer tasks to consumer tasks.
///
/// Waiting consumers are only told that an item may be there; the item leaves the queue in
/// the same step that returns it. A wait that is cancelled, or that loses a select to
/// another queue, therefore never drops an item.
///
/// Producers are served in arrival order: room that a pop frees goes straight to the
/// longest-waiting producer (its item moves in during the pop), and a newcomer never takes
/// room while others wait. So a producer that pushes now and then (a stream's final frame)
/// cannot be starved by producers that push all the time.
///
/// Thread safety: none; all use is on the owning event loop.
template <class T>
class Queue {
public:
    explicit Queue(std::size_t capacity) : slots_(capacity) { assert(capacity > 0); }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return slots_.size(); }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == slots_.size(); }

    /// Fires when an item is added.
    Notifier& readable() { return readable_; }
    /// Fires when room is made.
    Notifier& writable() { return writable_; }

    /// Adds `v` if there is room and no producer is waiting for room; leaves `v` untouched
    /// and returns false otherwise.
    bool tryPush(T& v) {
        if (full() || firstPusher_ != nullptr) {
            return false;
        }
        put(v);
        return true;
    }
    bool tryPush(T&& v) { return tryPush(v); }
    /// `push` without the wait: adds `v` when no stop is triggered and there is room.
    bool tryPush(T& v, const Stops& stops) { return stopsClear(stops) && tryPush(v); }

    std::optional<T> tryPop() {
        if (empty()) {
            return std::nullopt;
        }
        std::optional<T> out = std::move(slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
        handOver();
        writable_.notifyAll();
        return out;
    }

    /// Removes every item without handing it out.
    template <class F>
    void drain(F&& onItem) {
        while (auto item = tryPop()) {
            onItem(*item);
        }
    }

    /// Waits for room and adds `v`, after the producers that were already waiting. A
    /// triggered stop wins over room, so nothing is queued once, say, the consumer has closed.
    /// On any outcome but `ok`, `v` stays with the caller.
    asio::awaitable<WaitStatus> push(T& v, Stops stops = Stops(), TimePoint deadline = noDeadline) {
        if (auto i = triggered(stops)) {
            co_return WaitStatus{WaitStatus::stopped, stops[*i]};
        }
        if (tryPush(v)) {
            co_return WaitStatus{};
        }
        Pusher p(*this, v, stops, deadline);
        // Room may be free while only producers that are giving up wait ahead.
        handOver();
        Waiter waiter(co_await asio::this_coro::executor);
        waiter.subscribe(p.handed);
        for (const Stop& s : stops) {
            waiter.subscribe(*s.notifier());
        }
        for (;;) {
            // An item handed over counts even when a stop or the deadline came meanwhile:
            // it is in the queue now.
            if (p.done) {
                co_return WaitStatus{};
            }
            if (auto i = triggered(stops)) {
                co_return WaitStatus{WaitStatus::stopped, stops[*i]};
            }
            const WakeReason woke = co_await waiter.wait(deadline);
            if (p.done) {
                co_return WaitStatus{};
            }
            if (woke == WakeReason::deadline) {
                co_return WaitStatus{WaitStatus::timedOut, {}};
            }
            if (woke == WakeReason::cancelled) {
                co_return WaitStatus{WaitStatus::cancelled, {}};
            }
        }
    }

    /// Waits for an item and takes it. An item that is there wins over a triggered stop.
    asio::awaitable<std::pair<WaitStatus, std::optional<T>>> pop(Stops stops = Stops(),
                                                                 TimePoint deadline = noDeadline) {
        if (auto item = tryPop()) {
            co_return std::pair{WaitStatus{}, std::move(item)};
        }
        WaitStatus st =
            co_await waitUntil([this] { return !empty(); }, Sources(&readable_), stops, deadline);
        if (!st) {
            co_return std::pair{st, std::optional<T>{}};
        }
        // A caller that has given up meanwhile (say, a sibling in a race won) must not take
        // the item: whatever this returns now would be thrown away.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            co_return std::pair{WaitStatus{WaitStatus::cancelled, {}}, std::optional<T>{}};
        }
        co_return std::pair{st, tryPop()};
    }

private:
    // A producer waiting for room, linked in arrival order while it waits.
    struct Pusher {
        Pusher(Queue& q, T& v, const Stops& s, TimePoint d)
            : queue(q), item(&v), stops(&s), deadline(d) {
            prev = q.lastPusher_;
            if (prev != nullptr) {
                prev->next = this;
            } else {
                q.firstPusher_ = this;
            }
            q.lastPusher_ = this;
        }
        Pusher(const Pusher&) = delete;
        Pusher& operator=(const Pusher&) = delete;
        ~Pusher() {
            if (!done) {
                // Room that was kept from this producer (it was giving up) goes on to the next.
                queue.unlink(*this);
                queue.handOver();
            }
        }
        // Whether room may go to this producer now: one whose stop or deadline has come is
        // about to give up and must keep its item.
        bool eligible() const {
            return !triggered(*stops) && (deadline == noDeadline || Clock::now() < deadline);
        }

        Queue& queue;
        T* item;
        const Stops* stops;
        TimePoint deadline;
        bool done = false;
        Notifier handed;
        Pusher* prev = nullptr;
        Pusher* next = nullptr;
    };

    static std::optional<std::size_t> triggered(const Stops& stops) {
        for (std::size_t i = 0; i < stops.size(); ++i) {
            if (stops[i].triggered()) {
                return i;
            }
        }
        return std::nullopt;
    }
    static bool stopsClear(const Stops& stops) { return !triggered(stops); }

    void put(T& v) {
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(v));
        ++size_;
        readable_.notifyAll();
    }

    void unlink(Pusher& p) {
        if (p.prev != nullptr) {
            p.prev->next = p.next;
        } else {
            firstPusher_ = p.next;
        }
        if (p.next != nullptr) {
            p.next->prev = p.prev;
        } else {
            lastPusher_ = p.prev;
        }
        p.prev = p.next = nullptr;
    }

    // Moves the items of waiting producers into free room, oldest first.
    void handOver() {
        Pusher* p = firstPusher_;
        while (p != nullptr && !full()) {
            Pusher* next = p->next;
            if (p->eligible()) {
                unlink(*p);
                p->done = true;
                put(*p->item);
                p->handed.notifyAll();
            }
            p = next;
        }
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    Notifier readable_;
    Notifier writable_;
    Pusher* firstPusher_ = nullptr;
    Pusher* lastPusher_ = nullptr;
};

}  // namespace vantu::asiox
