#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "asiox/notifier.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace vantu::asiox {

/// Something that ends a wait early: an event being set or a context ending.
class Stop {
public:
    Stop() = default;
    Stop(Event& event) : event_(&event) {}    // NOLINT: implicit by design
    Stop(const Context& ctx) : ctx_(&ctx) {}  // NOLINT: implicit by design
    bool triggered() const {
        return event_ != nullptr ? event_->isSet() : ctx_ != nullptr && ctx_->isDone();
    }
    Notifier* notifier() const {
        return event_ != nullptr ? &event_->notifier() : &ctx_->doneNotifier();
    }
    /// Why this stop ends a wait: the context's error, or "context canceled" for an event.
    error_code err() const;
    /// The same event or the same context object.
    friend bool operator==(const Stop&, const Stop&) = default;

private:
    Event* event_ = nullptr;
    const Context* ctx_ = nullptr;
};

/// The stops of a wait, checked in order.
using Stops = SmallList<Stop, 3>;

/// How a wait for a condition ended.
struct WaitStatus {
    enum Kind { ok, stopped, timedOut, cancelled };
    Kind kind = ok;
    /// For `stopped`: the stop that ended the wait.
    Stop stop;

    explicit operator bool() const { return kind == ok; }
    /// True when the wait ended on `s`: the same event, or the same context object, that was
    /// in the wait's list of stops.
    bool stoppedBy(const Stop& s) const { return kind == stopped && stop == s; }
};

/// A non-owning reference to a callable, so that hot waits allocate nothing.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f)  // NOLINT: implicit by design
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

private:
    void* obj_;
    R (*call_)(void*, Args...);
};

/// Waits until `ready()` is true, re-checking whenever one of `sources` fires. The stops are
/// checked before `ready()`, in order; the first one triggered ends the wait. `deadline`
/// (`noDeadline` for none) ends it with `timedOut`.
///
/// `ready` and the stops must stay valid until the wait returns.
asio::awaitable<WaitStatus> waitUntil(FunctionRef<bool()> ready, Sources sources,
                                      Stops stops = Stops(), TimePoint deadline = noDeadline);

}  // namespace vantu::asiox
