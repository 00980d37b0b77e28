/*
 * Opens a listening TCP socket and serves each accepted connection as a task of one group. The
 * socket must be listening before the accept loop runs, either awaited directly or through start.
 * Closing sets the shared closed flag, cancels the serving context and closes the acceptor, which
 * wakes a pending accept; the loop then waits for its tasks before it returns. A started loop
 * leaves its exception and a finished event behind for stop.
 */
#include "testserver/listener.hpp"

#include "asiox/sleep.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace vantu::testserver {
namespace {

// Pause after a failed accept (say, out of descriptors), so the loop does not spin.
constexpr auto acceptRetryPause = std::chrono::milliseconds(50);

}  // namespace

error_code openListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at) {
    error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) {
        // Has to precede bind, which is where address reuse takes effect.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(at, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    return ec;
}

Listener::Listener(const asio::any_io_executor& ex, Config cfg, std::string mode)
    : cfg_(std::move(cfg)),
      ctx_(asiox::Context::background(ex).withCancel()),
      tasks_(ex),
      mode_(std::move(mode)),
      acceptor_(ex) {}

Listener::~Listener() = default;

error_code Listener::listen() {
    return openListener(acceptor_, cfg_.listen);
}

asio::ip::tcp::endpoint Listener::localEndpoint() const {
    error_code ec;
    return acceptor_.local_endpoint(ec);
}

void Listener::close() {
    if (closed_) {
        return;
    }
    // Set before the acceptor is closed, so the woken loop sees it and repeated calls return
    // early.
    closed_ = true;
    ctx_.cancel();
    error_code ignored;
    acceptor_.close(ignored);
    onClose();
}

asio::awaitable<void> Listener::run() {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const auto at = localEndpoint();
    const std::string listen =
        textx::joinHostPort(at.address().to_string(), std::to_string(at.port()));
    if (mode_.empty()) {
        cfg_.logger.info("server_started", {{"listen", listen}});
    } else {
        cfg_.logger.info("server_started", {{"listen", listen}, {"mode", mode_}});
    }
    while (!closed_) {
        auto [ec, sock] = co_await acceptor_.async_accept(asiox::use_nothrow);
        // Checked before ec: the accept that close aborts is a normal end, not a failure to log.
        if (closed_) {
            break;
        }
        if (ec) {
            cfg_.logger.warn("accept_failed", {{"error", ec.message()}});
            co_await asiox::sleepFor(ctx_, acceptRetryPause);
            continue;
        }
        tasks_.spawn(handleConnection(std::move(sock)));
    }
    co_await tasks_.wait();
    cfg_.logger.info("server_stopped");
}

void Listener::start() {
    started_ = true;
    asio::co_spawn(acceptor_.get_executor(), run(), [this](std::exception_ptr e) {
        failure_ = e;
        finished_.set();
    });
}

asio::awaitable<void> Listener::stop() {
    close();
    // Without start nothing would set finished_, and the wait would not end.
    if (!started_) {
        co_return;
    }
    co_await finished_.wait();
    if (failure_) {
        // The exchange empties failure_, so a second stop does not throw again.
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

}  // namespace vantu::testserver
