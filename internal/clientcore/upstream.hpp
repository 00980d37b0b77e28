#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "asiox/notifier.hpp"
#include "asiox/task_group.hpp"
#include "clientcore/burst_dns.hpp"
#include "clientcore/client.hpp"
#include "mux/datagram.hpp"
#include "mux/pool.hpp"
#include "proto/addr.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vantu::clientcore {

using namespace std::chrono_literals;

/// Idle stretch after which the desktop upstream goes dormant.
inline constexpr asiox::Clock::duration IdleTimeout = 30s;
/// Longest wait of a user for the pool of a starting run.
inline constexpr asiox::Clock::duration ConnectTimeout = 12s;

/// The durations of the upstream. The defaults are the product's; tests shorten them.
struct UpstreamTiming {
    /// Longest wait of a reservation for the pool.
    asiox::Clock::duration connectTimeout = ConnectTimeout;
    /// Limit of opening one stream once the pool is there.
    asiox::Clock::duration openTimeout = 5s;
    /// Delay after the first failed start of a run; it doubles up to `maxRetry`.
    asiox::Clock::duration firstRetry = 1s;
    asiox::Clock::duration maxRetry = 8s;
};

/// Builds the (not yet started) pool of a run; `NewPool` unless a test substitutes it.
using NewPoolFunc = std::function<boost::system::result<std::shared_ptr<mux::Pool>, DetailedError>(
    const asio::any_io_executor&, const Config&)>;

/// The tunnel of the desktop modes: at most one pool at a time, started on demand, its start
/// retried with backoff, closed again (dormant) once nobody has used it for `idleAfter`.
/// Every open stream and datagram association, every hold and every caller waiting for the
/// pool counts as a user.
///
/// Thread safety: none; everything runs on the event loop of the parent context.
/// Cancellation: `Close` (or the end of the parent context) ends every run; reservations then
/// fail with the context's error.
class Upstream : public std::enable_shared_from_this<Upstream> {
public:
    /// Looks one name up for the burst-DNS observer; the answer is ignored.
    using LookupFunc = BurstDNS::LookupFunc;
    /// Gives a reservation back; only the first call counts.
    using Release = std::function<void()>;

    /// A dormant upstream over `cfg` (copied). With `lookup`, the bytes that cross its streams
    /// feed a burst-DNS observer that uses it.
    static std::shared_ptr<Upstream> NewUpstream(const asiox::Context& parent,
                                                 asiox::Clock::duration idleAfter,
                                                 LookupFunc lookup, Config cfg,
                                                 UpstreamTiming timing = {},
                                                 NewPoolFunc newPool = {});
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    /// Starts a run unless there is one or the upstream is closed.
    void Start();
    /// Waits for the outcome of the current run's first start attempt (none when it
    /// succeeded). Without a run: "mux: no healthy pair" at once.
    asio::awaitable<error_code> WaitStarted(asiox::Context ctx);
    /// Keeps the tunnel up (starting it when dormant) until the returned release is called.
    asio::awaitable<boost::system::result<Release>> Hold(asiox::Context ctx);
    /// Opens a stream to `addr` through the pool, starting the tunnel when dormant. The
    /// stream counts as a user until it is closed (or destroyed).
    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        asiox::Context ctx, proto::Addr addr);
    /// Opens a datagram association through the pool, starting the tunnel when dormant. The
    /// association counts as a user until its context ends (closed by either side, or its
    /// pair gone).
    asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>> OpenDatagrams(
        asiox::Context ctx);

    /// A run has its pool and the pool has a ready pair: streams can be opened now.
    bool Ready() const;
    /// No run, and the upstream is not closed.
    bool Dormant() const;
    /// The last admission refusal of the current run (1 to 4), else 0.
    std::uint32_t AdmissionCode() const;
    /// Current users: open streams and associations, holds and waiting callers.
    int Users() const { return users_; }
    /// Fires when a run starts, publishes its pool or is detached, and on `Close`.
    asiox::Notifier& Changed() { return changed_; }
    /// The pool of the current run, once published; null otherwise.
    std::shared_ptr<mux::Pool> CurrentPool() const;

    /// Ends the upstream: cancels its context, detaches the run, stops the idle timer and
    /// closes the pool. Later calls do nothing.
    void Close();
    /// Returns once every run has ended and closed its pool (after `Close`).
    asio::awaitable<void> wait();

private:
    struct Run;

    Upstream(const asiox::Context& parent, asiox::Clock::duration idleAfter, LookupFunc lookup,
             Config cfg, UpstreamTiming timing, NewPoolFunc newPool);

    std::shared_ptr<Run> startLocked();
    static asio::awaitable<void> connect(std::shared_ptr<Upstream> self, std::shared_ptr<Run> run);
    asio::awaitable<boost::system::result<std::shared_ptr<mux::Pool>>> reservePool(
        asiox::Context ctx);
    void release();
    void armIdleLocked();
    void stopIdleLocked();
    void idleFired(std::uint64_t generation);
    Release releaseOnce();

    asiox::Context ctx_;
    Config cfg_;
    UpstreamTiming timing_;
    NewPoolFunc newPool_;
    std::shared_ptr<BurstDNS> dns_;
    std::shared_ptr<Run> run_;
    int users_ = 0;
    asiox::Clock::duration idleAfter_;
    asio::steady_timer idleTimer_;
    bool idleArmed_ = false;
    std::uint64_t idleGeneration_ = 0;
    asiox::Notifier changed_;
    asiox::TaskGroup tasks_;
};

}  // namespace vantu::clientcore
