#pragma once

#include "asiox/asio.hpp"
#include "asiox/tcp_stream.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace vantu::testing {

/// Two ends of one real TCP connection over 127.0.0.1.
struct TcpPair {
    std::unique_ptr<asiox::TcpStream> client;
    std::unique_ptr<asiox::TcpStream> server;
};

/// Connects a fresh loopback TCP connection (port 0). `clientIP`, when given, is the
/// loopback address the client end binds to (any of 127.0.0.0/8), else 127.0.0.1.
asio::awaitable<TcpPair> tcpPair(std::optional<asio::ip::address> clientIP = std::nullopt);

}  // namespace vantu::testing
