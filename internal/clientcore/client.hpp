#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "clientcore/endpoint_cache.hpp"
#include "clientcore/errors.hpp"
#include "diag/log.hpp"
#include "mux/pool.hpp"
#include "proto/device.hpp"
#include "transport/transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::clientcore {

/// One client configuration, from which a pool is built.
struct Config {
    /// Tunnel server as "host:port".
    std::string Server;
    /// Leg mode: "" or "none", "http-chunked", "video".
    std::string Mode;
    /// HTTP host of the chunked disguise; empty means `Server`.
    std::string Host;
    bool Gzip = false;
    std::vector<std::uint8_t> PSK;
    /// Device identity; absent for keys the service did not issue.
    std::shared_ptr<proto::DeviceSigner> Device;
    /// The key came with a host in its access link: enables the key hint, the access-status
    /// check and the endpoint cache.
    bool ManagedKey = false;
    int Pairs = 0;
    diag::Logger Logger;  // the default logger discards
    /// How TCP connections are made; empty means plain TCP.
    transport::DialFunc Dial;
    /// "host:port" of the access-status endpoint; empty means derived from `Server`.
    std::string StatusAddress;
    /// Absent means no cache.
    std::shared_ptr<clientcore::EndpointCache> EndpointCache;
};

/// Plain TCP connect limit of pinned dials in mode "video".
inline constexpr std::chrono::seconds videoConnectTimeout{3};

/// Builds the (not yet started) pool of `cfg` on `ex`: its capabilities, key, pairs, device,
/// logger, pair transport and, for managed keys with a device, a server named by host and a
/// cache, the endpoint walk. Uses the build's access-status verification key.
boost::system::result<std::shared_ptr<mux::Pool>, DetailedError> NewPool(
    const asio::any_io_executor& ex, Config cfg);
/// `NewPool` with the access-status verification key `statusKeyHex` (hexadecimal; empty
/// means no check).
boost::system::result<std::shared_ptr<mux::Pool>, DetailedError> NewPool(
    const asio::any_io_executor& ex, Config cfg, std::string_view statusKeyHex);

/// How the legs of a pair are dialled for `cfg`, plus the access-status check of managed
/// keys. `session` bounds the life of video sessions. Uses the build's verification key.
boost::system::result<mux::PairTransport, DetailedError> pairTransport(
    const std::optional<asiox::Context>& session, const Config& cfg);
/// `pairTransport` with the verification key `statusKeyHex` (hexadecimal; empty: no check).
boost::system::result<mux::PairTransport, DetailedError> pairTransport(
    const std::optional<asiox::Context>& session, const Config& cfg, std::string_view statusKeyHex);

/// A dial function that sends dials of `host` (any letter case, one trailing dot) to `ip` on
/// the same port and every other address through unchanged. `dial` empty means plain TCP
/// with a 3-second (mode "video") or 8-second connect limit.
transport::DialFunc pinEndpoint(transport::DialFunc dial, const std::string& mode, std::string host,
                                asio::ip::address ip);

}  // namespace vantu::clientcore
