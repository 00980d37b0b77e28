#include "testserver/server.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "asiox/wait.hpp"
#include "diag/diag.hpp"
#include "testserver/errors.hpp"
#include "testserver/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace vantu::testserver {

using asiox::use_nothrow;

namespace {

// Pause after a failed accept (say, out of descriptors), so the loop does not spin.
constexpr auto acceptRetryPause = std::chrono::milliseconds(50);

}  // namespace

/// The first leg of a pair, waiting for the second.
struct Server::PendingLeg {
    AcceptedLeg leg;
    bool taken = false;
    asiox::Event matched;
};

Server::Server(const asio::any_io_executor& ex, Config cfg)
    : cfg_(std::move(cfg)),
      acceptor_(ex),
      ctx_(asiox::Context::background(ex).withCancel()),
      tasks_(ex) {
    if (!cfg_.acceptor) {
        cfg_.acceptor = NewPlainAcceptor();
    }
}

error_code openListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at) {
    error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) {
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

Server::~Server() = default;

boost::system::result<std::unique_ptr<Server>> Server::create(const asio::any_io_executor& ex,
                                                              Config cfg) {
    std::unique_ptr<Server> s(new Server(ex, std::move(cfg)));
    if (auto ec = openListener(s->acceptor_, s->cfg_.listen)) {
        return ec;
    }
    return s;
}

asio::ip::tcp::endpoint Server::localEndpoint() const {
    error_code ec;
    return acceptor_.local_endpoint(ec);
}

void Server::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    ctx_.cancel();
    error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> Server::run() {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    cfg_.logger.info("server_started", {{"listen", localEndpoint().address().to_string() + ":" +
                                                       std::to_string(localEndpoint().port())}});
    while (!closed_) {
        auto [ec, sock] = co_await acceptor_.async_accept(use_nothrow);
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

void Server::start() {
    started_ = true;
    asio::co_spawn(acceptor_.get_executor(), run(), [this](std::exception_ptr e) {
        failure_ = e;
        finished_.set();
    });
}

asio::awaitable<void> Server::stop() {
    close();
    if (!started_) {
        co_return;
    }
    co_await finished_.wait();
    if (failure_) {
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

void Server::reject(AcceptedLeg& leg, error_code why) {
    if (leg.body) {
        leg.body->close();
    }
    ++obs_.legsRejected;
    obs_.touch();
    cfg_.logger.debug("leg_rejected", {{"error", why.message()}});
}

asio::awaitable<void> Server::handleConnection(asio::ip::tcp::socket sock) {
    auto raw = std::make_unique<asiox::TcpStream>(std::move(sock));
    const asiox::Context legCtx = ctx_.withTimeout(cfg_.durations.legAnnounce);
    auto leg = co_await cfg_.acceptor->Accept(std::move(raw), legCtx);
    if (!leg) {
        ++obs_.legsRejected;
        obs_.touch();
        cfg_.logger.debug("leg_rejected", {{"error", leg.error().message()}});
        co_return;
    }
    co_await pairUp(std::move(*leg));
}

asio::awaitable<void> Server::pairUp(AcceptedLeg leg) {
    const std::string key(leg.sessionID.begin(), leg.sessionID.end());
    auto it = pending_.find(key);
    if (it != pending_.end()) {
        std::shared_ptr<PendingLeg> first = it->second;
        if (first->leg.role == leg.role) {
            reject(leg, Error::errDuplicateLeg);
            co_return;
        }
        // The second leg runs the pair; the first one's task ends.
        first->taken = true;
        AcceptedLeg other = std::move(first->leg);
        pending_.erase(it);
        first->matched.set();
        if (leg.role == proto::RoleUp) {
            co_await serve(std::move(leg), std::move(other));
        } else {
            co_await serve(std::move(other), std::move(leg));
        }
        co_return;
    }
    if (pending_.size() >= cfg_.maxPendingLegs || ctx_.isDone()) {
        reject(leg, Error::errPendingLimit);
        co_return;
    }
    auto mine = std::make_shared<PendingLeg>();
    mine->leg = std::move(leg);
    pending_[key] = mine;
    const auto deadline = asiox::Clock::now() + cfg_.durations.pairWait;
    auto matched = [&mine] { return mine->matched.isSet(); };
    co_await asiox::waitUntil(matched, asiox::Sources(&mine->matched.notifier()),
                              asiox::Stops(ctx_), deadline);
    if (mine->taken) {
        co_return;
    }
    auto again = pending_.find(key);
    if (again != pending_.end() && again->second == mine) {
        pending_.erase(again);
    }
    reject(mine->leg, ctx_.isDone() ? make_error_code(Error::errServerClosed)
                                    : make_error_code(Error::errPartnerTimeout));
}

asio::awaitable<void> Server::serve(AcceptedLeg up, AcceptedLeg down) {
    if (activePairs_ >= cfg_.maxPairs || ctx_.isDone()) {
        reject(up, Error::errPairLimit);
        reject(down, Error::errPairLimit);
        co_return;
    }
    ++activePairs_;
    Session session(cfg_, obs_, ctx_, ++pairCount_, std::move(up), std::move(down));
    co_await session.run();
    --activePairs_;
}

}  // namespace vantu::testserver
