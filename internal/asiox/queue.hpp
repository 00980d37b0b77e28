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

    /// Adds `v` if there is room; leaves `v` untouched and returns false otherwise.
    bool tryPush(T& v) {
        if (full()) {
            return false;
        }
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(v));
        ++size_;
        readable_.notifyAll();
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

    /// Waits for room and adds `v`. A triggered stop wins over room, so nothing is queued
    /// once, say, the consumer has closed. On any outcome but `ok`, `v` stays with the caller.
    asio::awaitable<WaitStatus> push(T& v, Stops stops = Stops(), TimePoint deadline = noDeadline) {
        if (stopsClear(stops) && tryPush(v)) {
            co_return WaitStatus{};
        }
        WaitStatus st =
            co_await waitUntil([this] { return !full(); }, Sources(&writable_), stops, deadline);
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (st && cs.cancelled() != asio::cancellation_type::none) {
            st = WaitStatus{WaitStatus::cancelled, 0};
        }
        if (st) {
            tryPush(v);
        }
        co_return st;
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
            co_return std::pair{WaitStatus{WaitStatus::cancelled, 0}, std::optional<T>{}};
        }
        co_return std::pair{st, tryPop()};
    }

private:
    static bool stopsClear(const Stops& stops) {
        for (const Stop& s : stops) {
            if (s.triggered()) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    Notifier readable_;
    Notifier writable_;
};

}  // namespace vantu::asiox
