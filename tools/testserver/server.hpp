#pragma once

#include "asiox/asio.hpp"
#include "testserver/config.hpp"
#include "testserver/leg_acceptor.hpp"
#include "testserver/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vantu::testserver {

/// The test tunnel server: accepts legs, pairs them by session id, runs the handshake with
/// the configured admission policy and serves streams to (by default loopback) targets.
///
/// Thread safety: none; everything runs on the loop of the executor it was created with.
class Server final : public Listener {
public:
    /// Binds the listening socket (so the port is known at once). Fails with the bind error.
    static boost::system::result<std::unique_ptr<Server>> create(const asio::any_io_executor& ex,
                                                                 Config cfg);
    ~Server() override;

private:
    struct PendingLeg;

    Server(const asio::any_io_executor& ex, Config cfg);
    asio::awaitable<void> handleConnection(asio::ip::tcp::socket sock) override;
    asio::awaitable<void> pairUp(AcceptedLeg leg);
    asio::awaitable<void> serve(AcceptedLeg up, AcceptedLeg down);
    void reject(AcceptedLeg& leg, error_code why);

    std::map<std::string, std::shared_ptr<PendingLeg>> pending_;
    std::size_t activePairs_ = 0;
    std::uint64_t pairCount_ = 0;
};

}  // namespace vantu::testserver
