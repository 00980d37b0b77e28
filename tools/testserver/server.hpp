#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "asiox/task_group.hpp"
#include "testserver/config.hpp"
#include "testserver/leg_acceptor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

namespace vantu::testserver {

/// Opens `acceptor` listening on `at` (address reuse on, the system's longest backlog).
error_code openListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at);

/// The test tunnel server: accepts legs, pairs them by session id, runs the handshake with
/// the configured admission policy and serves streams to (by default loopback) targets.
///
/// In-process use, on the test's own event loop:
/// ```
///   auto server = Server::create(ex, cfg).value();
///   server->start();                          // or co_await server->run() in a task
///   ... dial server->localEndpoint() ...
///   co_await server->stop();                  // close and wait until everything has ended
/// ```
///
/// Thread safety: none; everything runs on the loop of the executor it was created with.
class Server {
public:
    /// Binds the listening socket (so the port is known at once). Fails with the bind error.
    static boost::system::result<std::unique_ptr<Server>> create(const asio::any_io_executor& ex,
                                                                 Config cfg);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    asio::ip::tcp::endpoint localEndpoint() const;
    const Config& config() const { return cfg_; }
    /// What the server has done so far. Valid as long as the server lives.
    Observations& observed() { return obs_; }

    /// Accepts and serves until `close`; returns only after every task it started has ended.
    /// Cancellation: ignored; use `close`.
    asio::awaitable<void> run();
    /// Ends everything: the listener, legs waiting for their pair, every pair and stream.
    /// Returns at once; `run` returns when the last task has finished.
    void close();

    /// Starts `run` in a task of its own.
    void start();
    /// Closes, then waits until `run` (started with `start`) has returned; rethrows what it
    /// threw.
    asio::awaitable<void> stop();

private:
    struct PendingLeg;

    Server(const asio::any_io_executor& ex, Config cfg);
    asio::awaitable<void> handleConnection(asio::ip::tcp::socket sock);
    asio::awaitable<void> pairUp(AcceptedLeg leg);
    asio::awaitable<void> serve(AcceptedLeg up, AcceptedLeg down);
    void reject(AcceptedLeg& leg, error_code why);

    Config cfg_;
    Observations obs_;
    asio::ip::tcp::acceptor acceptor_;
    asiox::Context ctx_;
    asiox::TaskGroup tasks_;
    std::map<std::string, std::shared_ptr<PendingLeg>> pending_;
    std::size_t activePairs_ = 0;
    std::uint64_t pairCount_ = 0;
    bool closed_ = false;
    bool started_ = false;
    asiox::Event finished_;
    std::exception_ptr failure_;
};

}  // namespace vantu::testserver
