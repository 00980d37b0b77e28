#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"

namespace vantu::asiox {

/// A signal that is set once and stays set: "done", "ready", "closed".
///
/// Thread safety: none; all use is on the owning event loop.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Sets the event and wakes every waiter; later calls do nothing.
    void set();
    bool isSet() const { return set_; }
    Notifier& notifier() { return notifier_; }

    /// Returns once the event is set.
    /// Cancellation: returns early (without the event set) when the operation is cancelled.
    asio::awaitable<void> wait();

private:
    bool set_ = false;
    Notifier notifier_;
};

}  // namespace vantu::asiox
