#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "asiox/task_group.hpp"
#include "testserver/config.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <string>

namespace vantu::testserver {

/// Opens `acceptor` listening on `at` (address reuse on, the system's longest backlog).
error_code openListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at);

/// The skeleton both test servers share: the listening socket, the accept loop that hands
/// each connection to `handleConnection` as a task of its own, the serving context that
/// `close` ends, and the start/stop pair for in-process use:
/// ```
///   auto server = Server::create(ex, cfg).value();
///   server->start();                          // or co_await server->run() in a task
///   ... dial server->localEndpoint() ...
///   co_await server->stop();                  // close and wait until everything has ended
/// ```
///
/// Thread safety: none; everything runs on the loop of the executor it was created with.
class Listener {
public:
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    virtual ~Listener();

    asio::ip::tcp::endpoint localEndpoint() const;
    const Config& config() const { return cfg_; }
    /// What the server has done so far. Valid as long as the server lives.
    Observations& observed() { return obs_; }

    /// Accepts and serves until `close`; returns only after every task it started has ended.
    /// A failed accept (say, out of descriptors) is logged and retried after a short pause.
    /// Cancellation: ignored; use `close`.
    asio::awaitable<void> run();
    /// Ends everything: the listener and every task through the serving context. Returns at
    /// once; `run` returns when the last task has finished.
    void close();

    /// Starts `run` in a task of its own.
    void start();
    /// Closes, then waits until `run` (started with `start`) has returned; rethrows what it
    /// threw.
    asio::awaitable<void> stop();

protected:
    /// `mode`, when not empty, is logged with "server_started".
    Listener(const asio::any_io_executor& ex, Config cfg, std::string mode);

    /// Binds the listening socket to the configured address, so that the port is known at
    /// once.
    error_code listen();

    /// Serves one accepted connection; runs as a task of the server's task group.
    virtual asio::awaitable<void> handleConnection(asio::ip::tcp::socket sock) = 0;
    /// Called once by the first `close`, after the serving context has ended.
    virtual void onClose() {}

    Config cfg_;
    Observations obs_;
    asiox::Context ctx_;  ///< ends with `close`
    asiox::TaskGroup tasks_;

private:
    std::string mode_;
    asio::ip::tcp::acceptor acceptor_;
    bool closed_ = false;
    bool started_ = false;
    asiox::Event finished_;
    std::exception_ptr failure_;
};

}  // namespace vantu::testserver
