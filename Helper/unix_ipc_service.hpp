#pragma once

#include "code_signing.hpp"
#include "desktop_error.hpp"
#include "proxy_daemon.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tobiri {

/// A serial queue with a thread of its own: its blocks run one at a time, in order, and never
/// on the thread that serves the socket, so a long restore delays no reply that needs none.
class ThreadSerialQueue final : public SerialQueue {
public:
    ThreadSerialQueue();
    ~ThreadSerialQueue() override;
    ThreadSerialQueue(const ThreadSerialQueue&) = delete;
    ThreadSerialQueue& operator=(const ThreadSerialQueue&) = delete;

    void async(std::function<void()> block) override;
    /// Runs `block` on the queue and waits until it has run.
    void sync(const std::function<void()>& block);

private:
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

/// Bounds of the IPC service: what one peer may cost the daemon.
struct IpcLimits {
    /// Requests of one connection waiting on the daemon's queue; one more drops it.
    std::size_t maxQueuedRequests = 16;
    /// Reply bytes one connection has not read yet; more drops it.
    std::size_t maxUnsentBytes = 64 * 1024;
    /// Open connections; further peers are refused at once.
    std::size_t maxConnections = 64;
    /// Peers being checked; further peers are refused at once.
    std::size_t maxPendingChecks = 8;
};

/// The helper's IPC service on a Unix-domain socket.
///
/// One JSON object per line in each direction (see `ipc_request.hpp`). Replies echo the id:
/// {"id": <id>, "reply": "13.16"} for the build, and {"id": <id>, "error": null | "<text>"} for
/// the other two. A malformed line, a line longer than 4096 bytes, a peer over its bounds, or
/// the end of the socket ends the connection, which closes its session.
///
/// A peer is accepted when the daemon, on its queue, takes its uid for the console
/// administrator (checked first: nobody else makes the helper look at a file), and then its
/// running process satisfies the application's designated requirement. That check runs on a
/// thread of its own within a time bound, so no peer can delay a restore, another client or
/// SIGTERM. `helperBuildWithReply:` is answered on the socket's thread at once.
///
/// Thread safety: the listener and its connections live on `io`'s one thread.
class UnixIpcListener {
public:
    UnixIpcListener(boost::asio::io_context& io, ProxyDaemon& daemon, CodeSigning& signing,
                    std::string requirement, IpcLimits limits = {});
    ~UnixIpcListener();
    UnixIpcListener(const UnixIpcListener&) = delete;
    UnixIpcListener& operator=(const UnixIpcListener&) = delete;

    /// Binds the socket (mode 0666: the peer checks decide who gets in). A stale socket file
    /// left by a killed helper is replaced; a live one is refused.
    Result<void> listen(const std::filesystem::path& socketPath);
    /// Starts accepting connections.
    void activate();
    /// Stops accepting and removes the socket file.
    void invalidate();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tobiri
