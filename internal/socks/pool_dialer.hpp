/*
 * Adapts one shared `mux::Pool` to both the stream and the datagram dialer interfaces by
 * forwarding each open call to it.
 */
#pragma once

#include "mux/datagram.hpp"
#include "mux/pool.hpp"
#include "socks/dialer.hpp"

#include <memory>
#include <utility>

namespace vantu::socks {

/// The pool as the frontends' dialer, for streams and for datagram associations.
class PoolDialer final : public Dialer, public mux::DatagramDialer {
public:
    explicit PoolDialer(std::shared_ptr<mux::Pool> pool) : pool_(std::move(pool)) {}

    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context& ctx, const proto::Addr& addr) override {
        // Not a coroutine: the pool's awaitable is passed straight on, so forwarding adds no
        // frame.
        return pool_->Open(ctx, addr);
    }

    asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>> OpenDatagrams(
        const asiox::Context& ctx) override {
        return pool_->OpenDatagrams(ctx);
    }

private:
    // Shared ownership keeps the pool alive as long as this dialer; must not be null.
    std::shared_ptr<mux::Pool> pool_;
};

}  // namespace vantu::socks
