#pragma once

#include "desktop_error.hpp"
#include "proxy_preferences.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tobiri {

/// The daemon's one serial queue: blocks run one at a time, in the order they were added.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    /// Adds a block to run later on the queue.
    virtual void async(std::function<void()> block) = 0;
};

class ClientSession;

/// Owner of the system proxy switch-over: at most one client session owns it at a time.
///
/// Thread safety: every call below runs on the daemon's queue; `accept` is called from the
/// queue's own thread as well, which makes its administrator check a synchronous step on it.
class ProxyDaemon {
public:
    /// Answers whether a uid is the console administrator; reads no daemon state.
    using AdministratorCheck = std::function<bool(std::uint32_t uid)>;
    /// Writes one line to the system log.
    using Log = std::function<void(const std::string&)>;

    ProxyDaemon(ProxyControl& preferences, SerialQueue& queue,
                AdministratorCheck isConsoleAdministrator, Log log);

    /// Restores whatever an earlier run left behind. Failures are logged.
    void recover();
    /// A new session for a peer, or null when the peer is not the console administrator.
    std::shared_ptr<ClientSession> accept(std::uint32_t uid);
    /// The PAC switch-over on behalf of `session`.
    Result<void> enable(const std::string& url, const ClientSession& session);
    /// Puts the previous settings back on behalf of the session with `id`.
    Result<void> restore(const std::string& id);
    /// The session with `id` has gone; restores when it owned the proxy.
    void disconnected(const std::string& id);

    /// The owning session's id, if any.
    const std::optional<std::string>& owner() const { return owner_; }
    /// The daemon's queue.
    SerialQueue& queue() { return queue_; }

private:
    void logRecoveryFailure(const DesktopError& error);

    ProxyControl& preferences_;
    SerialQueue& queue_;
    AdministratorCheck isConsoleAdministrator_;
    Log log_;
    std::optional<std::string> owner_;
};

/// One client connection's view of the daemon.
///
/// The three requests arrive on the connection's thread; `enablePAC` and `restorePAC` run
/// later on the daemon's queue, and a session closed by then answers "Сеанс помощника закрыт".
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    /// A reply without text means success.
    using Reply = std::function<void(std::optional<std::string>)>;

    ClientSession(ProxyDaemon& daemon, std::uint32_t uid);

    /// Answers the helper build at once, even on a closed session.
    void helperBuild(const std::function<void(std::string)>& reply);
    /// Asks for the PAC switch-over.
    void enablePAC(std::string url, Reply reply);
    /// Asks for the previous settings back.
    void restorePAC(Reply reply);
    /// Runs `action` on the daemon's queue unless the session is closed by then.
    void perform(Reply reply, std::function<Result<void>()> action);
    /// Marks the session closed on the queue and tells the daemon, once.
    void close();

    /// Fresh random id of this session.
    const std::string& id() const { return id_; }
    /// Effective uid of the peer at connection time.
    std::uint32_t uid() const { return uid_; }
    /// Whether the connection has ended (read on the queue only).
    bool closed() const { return closed_; }

private:
    std::string id_;
    std::uint32_t uid_;
    ProxyDaemon& daemon_;
    bool closed_ = false;
};

}  // namespace tobiri
