#pragma once

#include "asiox/context.hpp"
#include "asiox/errors.hpp"
#include "asiox/task_group.hpp"
#include "diag/log.hpp"
#include "mux/mux.hpp"
#include "mux/pair.hpp"
#include "proto/addr.hpp"
#include "proto/device.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace vantu::mux {

/// How one connect attempt reaches the server. When `DialPair` is set it is used and `Dial`
/// is not.
struct PairTransport {
    DialLegFunc Dial;
    DialPairFunc DialPair;
    CheckAccessFunc CheckAccess;
};

/// One connect attempt through a given transport; the endpoint walker calls it per address.
using AttemptFunc =
    std::function<asio::awaitable<error_code>(const asiox::Context&, const PairTransport&)>;
using TryEndpointsFunc =
    std::function<asio::awaitable<error_code>(const asiox::Context&, AttemptFunc)>;

/// Settings of a pool.
struct Config {
    std::vector<std::uint8_t> PSK;
    std::uint32_t Caps = 0;
    int Pairs = 0;
    std::shared_ptr<proto::DeviceSigner> Device;
    DialLegFunc Dial;
    DialPairFunc DialPair;
    CheckAccessFunc CheckAccess;
    TryEndpointsFunc TryEndpoints;
    diag::Logger Logger;  // the default logger discards
    /// First retry delay; zero or less means 500 ms.
    asiox::Clock::duration MinBackoff{};
    /// Largest retry delay before jitter; zero or less means 30 s.
    asiox::Clock::duration MaxBackoff{};
    Timing timing;
};

inline constexpr asiox::Clock::duration defaultMinBackoff = 500ms;
inline constexpr asiox::Clock::duration defaultMaxBackoff = 30s;

/// The retry delay for `backoff`: backoff plus a jitter of 0 to backoff/2 inclusive, drawn
/// from `random`.
asiox::Clock::duration retryDelay(asiox::Clock::duration backoff, std::uint64_t random);
/// The backoff after a failed attempt: doubled, at most `max`.
asiox::Clock::duration nextBackoff(asiox::Clock::duration backoff, asiox::Clock::duration max);

/// Keeps a fixed number of pairs connected and hands out streams over them round robin.
/// Each slot has a supervisor that replaces a lost pair with exponential backoff and jitter.
///
/// Thread safety: none; everything runs on the pool's event loop.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    static std::shared_ptr<Pool> NewPool(const asio::any_io_executor& ex, Config cfg);
    Pool(const asio::any_io_executor& ex, Config cfg);
    ~Pool();

    /// Connects every pair, one after another, and starts the supervisors. The first failure
    /// closes the pool and is returned. Ending `ctx` later closes the pool.
    asio::awaitable<error_code> Start(asiox::Context ctx);
    /// Opens a stream to `addr` on the next pair in turn, falling through to the following
    /// pairs when one refuses.
    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        asiox::Context ctx, proto::Addr addr);
    /// Opens a datagram association on the next pair in turn that carries datagrams, trying
    /// each such pair with its share of a 5 s budget. Without such pairs: "mux: server does
    /// not support UDP" while pairs are up, else "mux: no healthy pair".
    asio::awaitable<boost::system::result<std::unique_ptr<DatagramConn>>> OpenDatagrams(
        asiox::Context ctx);
    /// Slots that hold a pair that has not closed; 0 once the pool is closed.
    int ReadyPairs() const;
    /// The latest creation time among live pairs, or the zero time.
    asiox::TimePoint LatestReadyAt() const;
    /// The last admission result: 0, or the refusal code 1 to 4.
    std::uint32_t AdmissionCode() const { return admission_; }
    /// Stops everything; later calls do nothing.
    void Close();
    /// Returns once every supervisor and every pair task has ended (after `Close`).
    asio::awaitable<void> wait();

private:
    struct Slot {
        std::shared_ptr<Pair> pair;
        int index = 0;
    };
    struct AttemptResult;

    asio::awaitable<boost::system::result<std::shared_ptr<Pair>>> dialPair(asiox::Context ctx,
                                                                           int slot, int attempt);
    asio::awaitable<boost::system::result<std::shared_ptr<Pair>>> connectPair(
        asiox::Context ctx, int slot, int attempt, PairTransport transport);
    static asio::awaitable<error_code> attemptOnce(std::shared_ptr<Pool> self,
                                                   std::shared_ptr<AttemptResult> out,
                                                   asiox::Context ctx, PairTransport transport,
                                                   int slot, int attempt);
    asio::awaitable<void> supervise(std::shared_ptr<Pool> self, std::shared_ptr<Slot> slot);
    static asio::awaitable<void> trackPair(std::shared_ptr<Pair> pair);

    asio::any_io_executor ex_;
    Config cfg_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::size_t rr_ = 0;
    bool closed_ = false;
    bool started_ = false;
    std::optional<asiox::Context> poolCtx_;
    asiox::Registration closeOnEnd_;
    std::uint32_t admission_ = 0;
    asiox::TaskGroup tasks_;
    std::mt19937_64 rng_;
};

}  // namespace vantu::mux
