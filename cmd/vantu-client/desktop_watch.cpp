#include "desktop_watch.hpp"

#include "asiox/notifier.hpp"
#include "proto/errors.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace vantu::client {

std::optional<std::string_view> ConnectionWatch::tick(asiox::TimePoint now, bool dormant,
                                                      bool ready, std::uint32_t admission) {
    std::string_view state;
    if (dormant) {
        state = StateDormant;
        notReadySince_.reset();
    } else if (ready) {
        state = StateConnected;
        notReadySince_.reset();
    } else {
        if (!notReadySince_) {
            notReadySince_ = now;
        }
        if (static_cast<int>(admission) == proto::AdmissionCode(proto::Error::ErrAccessEnded)) {
            state = StateSubscriptionInvalid;
        } else if (now - *notReadySince_ >= unreachableAfter_) {
            state = StateUnreachable;
        } else if (previous_ == StateDormant || previous_ == StateWaking) {
            state = StateWaking;
        } else {
            state = StateReconnecting;
        }
    }
    if (state == previous_) {
        return std::nullopt;
    }
    previous_ = state;
    return state;
}

asio::awaitable<void> watchDesktopConnection(asiox::Context ctx,
                                             std::shared_ptr<clientcore::Upstream> upstream,
                                             diag::Logger logger, WatchTiming timing) {
    ConnectionWatch watch(timing.unreachableAfter);
    asiox::TimePoint next = asiox::Clock::now() + timing.tick;
    while (!ctx.isDone()) {
        // Asleep while dormant: nothing changes until the upstream starts a run, and a
        // dormant client should not wake the machine four times a second.
        const bool dormant = upstream->Dormant();
        const asiox::TimePoint deadline = dormant ? asiox::noDeadline : next;
        const asiox::Sources sources(&ctx.doneNotifier(), &upstream->Changed());
        const asiox::WakeReason why = co_await asiox::waitAny(sources, deadline);
        if (why == asiox::WakeReason::cancelled || ctx.isDone()) {
            co_return;
        }
        const asiox::TimePoint now = asiox::Clock::now();
        if (why == asiox::WakeReason::deadline) {
            next += timing.tick;
            if (next <= now) {
                next = now + timing.tick;
            }
        } else if (!dormant && !upstream->Dormant()) {
            // A change while awake is seen on the next tick, as any other.
            continue;
        } else {
            // Fallen dormant (seen now, before the watcher sleeps through the dormancy) or
            // woken from it: look now, and tick from here on.
            next = now + timing.tick;
        }
        const auto changed =
            watch.tick(now, upstream->Dormant(), upstream->Ready(), upstream->AdmissionCode());
        if (changed) {
            logger.info("desktop_connection", {{"reason", *changed}});
        }
    }
}

}  // namespace vantu::client
