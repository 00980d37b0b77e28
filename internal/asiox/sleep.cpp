/*
 * Sleeps until a fixed time or until the context ends, returning at once if it has already ended.
 */
#include "asiox/sleep.hpp"

#include "asiox/notifier.hpp"

#include <boost/asio/error.hpp>

namespace vantu::asiox {

asio::awaitable<error_code> sleepFor(const Context& ctx, Clock::duration d) {
    // Computed once, so a wake-up that finds the context still running does not lengthen the
    // sleep.
    const TimePoint until = Clock::now() + d;
    while (!ctx.isDone()) {
        const WakeReason woke = co_await waitAny(Sources(&ctx.doneNotifier()), until);
        switch (woke) {
            case WakeReason::woken:
                break;
            case WakeReason::deadline:
                co_return error_code{};
            case WakeReason::cancelled:
                co_return asio::error::operation_aborted;
        }
    }
    co_return ctx.err();
}

}  // namespace vantu::asiox
