/*
 * Builds a connected pair of TCP sockets inside one coroutine. A temporary acceptor listens on a
 * port the system picks, the client connects to it, and the accepted socket becomes the server
 * end.
 */
#include "support/loopback.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <stdexcept>

namespace vantu::testing {

using asio::ip::tcp;

asio::awaitable<TcpPair> tcpPair(std::optional<asio::ip::address> clientIP) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    if (clientIP) {
        client.open(tcp::v4());
        client.bind(tcp::endpoint(*clientIP, 0));
    }
    // Connecting before accepting does not deadlock: the kernel completes the handshake for a
    // listening socket and queues the connection.
    auto [cec] = co_await client.async_connect(acceptor.local_endpoint(), asiox::use_nothrow);
    auto [aec, server] = co_await acceptor.async_accept(asiox::use_nothrow);
    if (cec || aec) {
        throw std::runtime_error("loopback connection failed");
    }
    // Turns off Nagle's algorithm, so small writes are not held back to be merged.
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    co_return TcpPair{std::make_unique<asiox::TcpStream>(std::move(client)),
                      std::make_unique<asiox::TcpStream>(std::move(server))};
}

}  // namespace vantu::testing
