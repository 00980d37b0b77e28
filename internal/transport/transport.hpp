#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "mux/mux.hpp"
#include "obfs/obfs.hpp"
#include "proto/proto.hpp"
#include "transport/errors.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/// Leg transports: how one leg of a pair reaches the server.
namespace vantu::transport {

/// A connection, or why there is none.
using ConnResult = boost::system::result<std::unique_ptr<asiox::ByteStream>>;

/// Opens a connection: (context, network "tcp", address "host:port").
using DialFunc = std::function<asio::awaitable<ConnResult>(
    const asiox::Context&, const std::string& network, const std::string& address)>;

/// Time a leg has to finish its wrapper step after the TCP connection is up.
inline constexpr std::chrono::seconds legWrapperTimeout{8};
/// Time a plain TCP dial has for name resolution and connecting.
inline constexpr std::chrono::seconds tcpConnectTimeout{8};

/// The leg dialler over `wrapper`: dial `address`, then run the wrapper's client step under a
/// deadline of `wrapperTimeout` (or the context's earlier deadline), with cancellation of the
/// context closing the connection at once. On success the connection's deadlines are
/// cleared; on failure it is closed and the dial's or the wrapper's error returned as it is.
/// Thread safety: the returned function may be called by several tasks of one event loop.
mux::DialLegFunc DialLegWith(DialFunc dial, std::string address,
                             std::shared_ptr<obfs::Wrapper> wrapper,
                             asiox::Clock::duration wrapperTimeout = legWrapperTimeout);

/// The plain TCP dialler: resolves the host (IP literals need none), then connects to each
/// address in turn, all within `timeout` or until the context ends. Timeouts fail with
/// "i/o timeout", an ended context with its error. Connections have Nagle's algorithm off:
/// every write is a whole record or chunk.
DialFunc TCPDialer(asiox::Clock::duration timeout = tcpConnectTimeout);

/// One dial of `TCPDialer`, as a coroutine.
asio::awaitable<ConnResult> dialTCP(asiox::Context ctx, std::string network, std::string address,
                                    asiox::Clock::duration timeout);

}  // namespace vantu::transport
