#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "clientcore/upstream.hpp"
#include "diag/log.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vantu::client {

using namespace std::chrono_literals;

/// The connection states the watcher reports as "desktop_connection" events.
inline constexpr std::string_view StateConnected = "connected";
inline constexpr std::string_view StateDormant = "dormant";
inline constexpr std::string_view StateWaking = "waking";
inline constexpr std::string_view StateReconnecting = "reconnecting";
inline constexpr std::string_view StateUnreachable = "unreachable";
inline constexpr std::string_view StateSubscriptionInvalid = "subscription_invalid";

/// The durations of the watcher; tests shorten them.
struct WatchTiming {
    /// Interval between two looks at the upstream while it is not dormant.
    asiox::Clock::duration tick = 250ms;
    /// Not ready for this long without interruption: "unreachable".
    asiox::Clock::duration unreachableAfter = 12s;
};

/// The connection state as a function of what the upstream shows at each tick, without I/O.
class ConnectionWatch {
public:
    explicit ConnectionWatch(asiox::Clock::duration unreachableAfter = 12s)
        : unreachableAfter_(unreachableAfter) {}

    /// The state at `now`; the new state when it differs from the previous one.
    std::optional<std::string_view> tick(asiox::TimePoint now, bool dormant, bool ready,
                                         std::uint32_t admission);
    std::string_view state() const { return previous_; }

private:
    asiox::Clock::duration unreachableAfter_;
    std::string_view previous_ = StateConnected;
    std::optional<asiox::TimePoint> notReadySince_;
};

/// Reports the upstream's connection state as info events "desktop_connection" with
/// "reason" = the state, on every change, until `ctx` ends. It looks every tick while the
/// upstream is awake; a dormant upstream stays dormant until it starts a run, so the
/// watcher then sleeps until the upstream says that it changed.
asio::awaitable<void> watchDesktopConnection(asiox::Context ctx,
                                             std::shared_ptr<clientcore::Upstream> upstream,
                                             diag::Logger logger, WatchTiming timing = {});

}  // namespace vantu::client
