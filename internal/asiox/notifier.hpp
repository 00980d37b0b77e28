#pragma once

#include "asiox/asio.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstddef>
#include <utility>

namespace vantu::asiox {

class Waiter;

/// A source of wake-ups: "a queue gained an item", "an event was set".
///
/// Tasks that wait on a condition subscribe a `Waiter` to the notifiers that may change it,
/// check the condition, and suspend; `notifyAll` wakes them so that they check again. On one
/// thread nothing can happen between the check and the suspension, so no wake-up is lost,
/// and because a waiter only re-checks, a waiter that gives up never takes anything with it.
///
/// Thread safety: none; all use is on the owning event loop.
class Notifier {
public:
    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    /// Wakes and detaches every waiter still subscribed.
    ~Notifier();

    /// Wakes every subscribed waiter, the longest subscribed first: waiters resume in the
    /// order they started waiting.
    void notifyAll();
    bool hasWaiters() const { return head_ != nullptr; }

private:
    friend class Waiter;
    struct Link {
        Notifier* owner = nullptr;
        Waiter* waiter = nullptr;
        Link* prev = nullptr;
        Link* next = nullptr;
    };
    void attach(Link& link);
    void detach(Link& link);

    Link* head_ = nullptr;
    Link* tail_ = nullptr;
};

/// How a wait ended.
enum class WakeReason {
    woken,      // a subscribed notifier fired
    deadline,   // the deadline passed
    cancelled,  // the waiting operation was cancelled by its caller
};

/// One suspended task's subscription to up to `maxSources` notifiers.
///
/// Cancellation: the wait supports per-operation cancellation (terminal, partial, total);
/// a cancelled wait ends with `WakeReason::cancelled`.
class Waiter {
public:
    static constexpr std::size_t maxSources = 6;

    explicit Waiter(const asio::any_io_executor& ex) : timer_(ex) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    /// Subscribes to one more notifier. At most `maxSources` in all.
    void subscribe(Notifier& n);

    /// Suspends until a subscribed notifier fires, the deadline passes (`noDeadline` means
    /// none) or the operation is cancelled. A wake-up that arrived since the last wait ends
    /// the next wait at once.
    asio::awaitable<WakeReason> wait(TimePoint deadline = noDeadline);

private:
    friend class Notifier;
    void wake();

    asio::steady_timer timer_;
    bool woken_ = false;
    std::array<Notifier::Link, maxSources> links_{};
    std::size_t count_ = 0;
};

/// A short list passed by value. Coroutine parameters here never use braced
/// `std::initializer_list`s, which g++ 12 miscompiles inside `co_await` expressions (as it
/// does a `co_await` inside an `if`, `while` or `switch` condition: always await into a named
/// local first).
template <class T, std::size_t N>
class SmallList {
public:
    template <class... A>
    explicit SmallList(A&&... a) : items_{T(std::forward<A>(a))...}, count_(sizeof...(A)) {
        static_assert(sizeof...(A) <= N);
    }
    const T* begin() const { return items_.data(); }
    const T* end() const { return items_.data() + count_; }
    std::size_t size() const { return count_; }
    const T& operator[](std::size_t i) const { return items_[i]; }

private:
    std::array<T, N> items_{};
    std::size_t count_ = 0;
};

/// The notifiers a wait listens to.
using Sources = SmallList<Notifier*, 3>;

/// Suspends until one of `sources` fires, `deadline` passes or the caller cancels.
/// Callers check their condition first and loop on `woken`.
asio::awaitable<WakeReason> waitAny(Sources sources, TimePoint deadline = noDeadline);

}  // namespace vantu::asiox
