#pragma once

#include "asiox/asio.hpp"
#include "asiox/tcp_stream.hpp"

#include <memory>
#include <utility>

namespace vantu::testing {

/// Two ends of one real TCP connection over 127.0.0.1.
struct TcpPair {
    std::unique_ptr<asiox::TcpStream> client;
    std::unique_ptr<asiox::TcpStream> server;
};

/// Connects a fresh loopback TCP connection (port 0).
asio::awaitable<TcpPair> tcpPair();

}  // namespace vantu::testing
