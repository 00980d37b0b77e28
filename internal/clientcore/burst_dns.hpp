#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantu::clientcore {

using namespace std::chrono_literals;

/// Traffic is counted in windows of this length.
inline constexpr asiox::Clock::duration burstWindow = 1s;
/// Bytes within one window that make a burst.
inline constexpr std::uint64_t burstBytes = 65536;
/// Least time between two bursts that start lookups.
inline constexpr asiox::Clock::duration burstDNSPause = 30s;
/// Limit of one burst lookup.
inline constexpr asiox::Clock::duration burstDNSTimeout = 3s;

/// Popular sites of the local internet segment whose names a burst looks up.
extern const std::array<std::string_view, 30> burstHosts;

/// The burst detector as a function of time, without any I/O.
struct BurstWindowState {
    std::optional<asiox::TimePoint> started;
    std::uint64_t bytes = 0;
    std::optional<asiox::TimePoint> lastBurst;
    bool running = false;

    /// Counts `n` bytes seen at `now`; true when they complete a burst, which the caller then
    /// resolves (and reports with `finished`). `ended` tells that the upstream has ended.
    bool observe(asiox::TimePoint now, std::uint64_t n, bool ended);
    void finished() { running = false; }
};

/// Two different indexes into `burstHosts`, uniformly drawn from `first` and `second`.
std::pair<std::size_t, std::size_t> pickBurstHosts(std::uint64_t first, std::uint64_t second);

/// Watches the bytes that cross the upstream's streams and, on a burst, has the resolver look
/// up two names from `burstHosts`, discarding the answers.
///
/// Thread safety: none; the upstream's event loop.
class BurstDNS : public std::enable_shared_from_this<BurstDNS> {
public:
    /// Looks one name up; the answer is ignored.
    using LookupFunc = std::function<asio::awaitable<void>(const asiox::Context&, std::string)>;

    BurstDNS(asiox::Context ctx, LookupFunc lookup)
        : ctx_(std::move(ctx)), lookup_(std::move(lookup)) {}

    /// Counts `n` bytes; a burst starts `resolve` in a task of its own.
    void observe(std::uint64_t n);
    /// Looks up two random names of the list, each within `burstDNSTimeout`.
    asio::awaitable<void> resolve();

    bool running() const { return window_.running; }

private:
    static asio::awaitable<void> resolveTask(std::shared_ptr<BurstDNS> self);

    asiox::Context ctx_;
    LookupFunc lookup_;
    BurstWindowState window_;
};

/// The lookup of the desktop: the system resolver, answer discarded.
BurstDNS::LookupFunc SystemBurstLookup();

}  // namespace vantu::clientcore
