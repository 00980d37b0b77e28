/*
 * Implements a signal that stays set: set() changes the flag before waking waiters, and wait()
 * checks it again after each wake-up.
 */
#include "asiox/event.hpp"

namespace vantu::asiox {

void Event::set() {
    if (!set_) {
        set_ = true;
        notifier_.notifyAll();
    }
}

asio::awaitable<void> Event::wait() {
    while (!set_) {
        const WakeReason woke = co_await waitAny(Sources(&notifier_));
        if (woke == WakeReason::cancelled) {
            co_return;
        }
    }
}

}  // namespace vantu::asiox
