#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace vantu::asiox {

namespace detail {
struct ContextState;
}

/// A withdrawable arrangement made with `Context::afterCancel`.
/// Destroying (or `withdraw`ing) it before the context ends means the callback never runs.
class Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { withdraw(); }

    /// Withdraws the callback; returns true when it had not run yet.
    bool withdraw();

private:
    friend class Context;
    Registration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}

    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
};

/// Cancellation plus deadline, with parent and children: ending a context ends all of its
/// descendants. Copies share one state and are cheap.
///
/// Thread safety: none; all use is on the event loop of `executor()`.
class Context {
public:
    /// A context that ends only when cancelled.
    static Context background(const asio::any_io_executor& ex);

    /// A child that ends with this context or when it is cancelled itself.
    Context withCancel() const;
    /// A child that also ends at `deadline` ("context deadline exceeded"); a deadline later
    /// than this context's own changes nothing.
    Context withDeadline(TimePoint deadline) const;
    Context withTimeout(Clock::duration timeout) const;

    /// Ends this context (and its descendants) with "context canceled"; later calls do nothing.
    void cancel() const;

    bool isDone() const;
    /// None while the context lives; "context canceled" or "context deadline exceeded" after.
    error_code err() const;
    /// The effective deadline, or `noDeadline`.
    TimePoint deadline() const;
    const asio::any_io_executor& executor() const;

    /// Fires when the context ends.
    Notifier& doneNotifier() const;
    /// Returns once the context has ended.
    /// Cancellation: returns early when the operation is cancelled.
    asio::awaitable<void> done() const;

    /// Arranges that `fn` runs once when the context ends; at once (posted) when it has already
    /// ended. The registration withdraws the arrangement when destroyed.
    [[nodiscard]] Registration afterCancel(std::function<void()> fn) const;

    bool operator==(const Context& other) const { return state_ == other.state_; }

private:
    explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
    Context child(TimePoint deadline) const;

    std::shared_ptr<detail::ContextState> state_;
};

}  // namespace vantu::asiox
