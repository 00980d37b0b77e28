#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "proto/addr.hpp"

#include <boost/system/result.hpp>

#include <memory>

namespace vantu::socks {

/// Opens a connection to a destination: the pool, the upstream or the desktop dialer.
/// The caller owns the returned connection and closes it.
class Dialer {
public:
    virtual ~Dialer() = default;
    /// Opens a connection to `addr`; gives up with an error when `ctx` ends.
    virtual asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context& ctx, const proto::Addr& addr) = 0;
};

}  // namespace vantu::socks
