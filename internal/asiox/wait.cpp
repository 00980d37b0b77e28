/*
 * Suspends a coroutine until a condition holds, a stop triggers, the deadline passes or the
 * operation is cancelled, with one waiter subscribed to the sources and stops for the whole wait.
 */
#include "asiox/wait.hpp"

#include "asiox/errors.hpp"

#include <boost/asio/this_coro.hpp>

namespace vantu::asiox {

error_code Stop::err() const {
    if (ctx_ != nullptr) {
        return ctx_->err();
    }
    return Error::canceled;
}

asio::awaitable<WaitStatus> waitUntil(FunctionRef<bool()> ready, Sources sources, Stops stops,
                                      TimePoint deadline) {
    static_assert(3 + 3 <= Waiter::maxSources);
    Waiter waiter(co_await asio::this_coro::executor);
    for (Notifier* n : sources) {
        waiter.subscribe(*n);
    }
    // A stop listed here must be bound to an event or a context, since notifier() has nothing to
    // refer to for a default Stop.
    for (const Stop& s : stops) {
        waiter.subscribe(*s.notifier());
    }
    for (;;) {
        for (std::size_t i = 0; i < stops.size(); ++i) {
            if (stops[i].triggered()) {
                co_return WaitStatus{WaitStatus::stopped, stops[i]};
            }
        }
        if (ready()) {
            co_return WaitStatus{};
        }
        // A wake-up only means that something fired, so the loop checks again. The deadline and
        // cancellation return without another look at ready().
        const WakeReason woke = co_await waiter.wait(deadline);
        switch (woke) {
            case WakeReason::woken:
                break;
            case WakeReason::deadline:
                co_return WaitStatus{WaitStatus::timedOut, {}};
            case WakeReason::cancelled:
                co_return WaitStatus{WaitStatus::cancelled, {}};
        }
    }
}

}  // namespace vantu::asiox
