/*
 * Matches two connections that carry the same session id and opposite roles, and runs a session
 * over them. The first leg to arrive parks in pending_ and waits; the second takes it out and its
 * coroutine runs the session, while the first one's returns. These coroutines share pending_ and
 * activePairs_ without locks, so each check and the update that depends on it must stay free of a
 * co_await in between.
 */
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

/// The first leg of a pair, waiting for the second.
struct Server::PendingLeg {
    AcceptedLeg leg;
    // Set before matched, so the waiting coroutine can tell a pairing from a timeout or shutdown,
    // whichever ended its wait.
    bool taken = false;
    asiox::Event matched;
};

Server::Server(const asio::any_io_executor& ex, Config cfg)
    : Listener(ex, std::move(cfg), std::string()) {
    if (!cfg_.acceptor) {
        cfg_.acceptor = NewPlainAcceptor();
    }
}

Server::~Server() = default;

boost::system::result<std::unique_ptr<Server>> Server::create(const asio::any_io_executor& ex,
                                                              Config cfg) {
    // Plain new, because the constructor is private and make_unique could not reach it.
    std::unique_ptr<Server> s(new Server(ex, std::move(cfg)));
    if (auto ec = s->listen()) {
        return ec;
    }
    return s;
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
        // Holds the entry alive, since it is erased from the map before matched is set.
        std::shared_ptr<PendingLeg> first = it->second;
        // Two legs of one role cannot form a pair. The newcomer is refused and the first keeps
        // waiting for its real partner.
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
    // The entry goes before the leg is rejected, so a partner that comes too late starts a wait of
    // its own instead of finding a closed leg.
    auto again = pending_.find(key);
    if (again != pending_.end() && again->second == mine) {
        pending_.erase(again);
    }
    reject(mine->leg, ctx_.isDone() ? make_error_code(Error::errServerClosed)
                                    : make_error_code(Error::errPartnerTimeout));
}

asio::awaitable<void> Server::serve(AcceptedLeg up, AcceptedLeg down) {
    // Checked once both legs are here, so waiting legs do not count towards maxPairs. A refused
    // pair adds two to legsRejected, one for each leg.
    if (activePairs_ >= cfg_.maxPairs || ctx_.isDone()) {
        reject(up, Error::errPairLimit);
        reject(down, Error::errPairLimit);
        co_return;
    }
    ++activePairs_;
    // The pair was counted before this first suspension, so pairs arriving meanwhile see it.
    // pairCount_ steps before use, which gives the first session index 1.
    Session session(cfg_, obs_, ctx_, ++pairCount_, std::move(up), std::move(down));
    co_await session.run();
    --activePairs_;
}

}  // namespace vantu::testserver
