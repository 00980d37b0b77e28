#pragma once

#include "code_signing.hpp"
#include "desktop_error.hpp"
#include "proxy_daemon.hpp"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tobiri {

/// The daemon's serial queue on the helper's one event loop.
class AsioSerialQueue final : public SerialQueue {
public:
    explicit AsioSerialQueue(boost::asio::io_context& io) : io_(io) {}
    void async(std::function<void()> block) override;

private:
    boost::asio::io_context& io_;
};

/// The helper's IPC service on a Unix-domain socket.
///
/// One JSON object per line in each direction. Requests:
///     {"id": <any>, "method": "helperBuildWithReply:"}
///     {"id": <any>, "method": "enablePAC:reply:", "url": "<PAC URL>"}
///     {"id": <any>, "method": "restorePACWithReply:"}
/// Replies echo the id: {"id": <id>, "reply": "13.16"} for the build, and
/// {"id": <id>, "error": null | "<text>"} for the other two. A malformed line, a line longer
/// than 4096 bytes, or the end of the socket ends the connection, which closes its session.
///
/// A peer is accepted only when its running executable satisfies the application's
/// designated requirement (checked from the uid and pid the kernel reports for the socket)
/// and the daemon accepts its uid as the console administrator.
class UnixIpcListener {
public:
    UnixIpcListener(boost::asio::io_context& io, ProxyDaemon& daemon, CodeSigning& signing,
                    std::string requirement);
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
    std::unique_ptr<Impl> impl_;
};

}  // namespace tobiri
