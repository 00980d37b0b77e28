#pragma once

#include "asiox/asio.hpp"
#include "asiox/task_group.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vantu::testing {

/// A destination for proxied connections in tests, on 127.0.0.1 with a free port. The first
/// byte a client sends picks what the connection does:
/// - 'e': echoes every byte until the client ends its direction;
/// - 's' and an 8-byte big-endian count n: sends n bytes of `pattern` and closes;
/// - 'z' and an 8-byte big-endian count n: sends n zero bytes and closes (cheap, for benchmarks);
/// - 'k': reads until end of input, then answers the 8-byte big-endian count and the 32-byte
///   SHA-256 of what it read, and closes.
class TargetServer {
public:
    explicit TargetServer(const asio::any_io_executor& ex);
    ~TargetServer();

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::uint16_t port() const { return endpoint().port(); }
    /// Stops accepting and ends every connection; `wait` returns once all have ended.
    void close();
    asio::awaitable<void> wait();

    /// The byte at position `i` of a 's' stream.
    static std::uint8_t pattern(std::uint64_t i) {
        return static_cast<std::uint8_t>((i * 131 + 7) & 0xFF);
    }
    /// SHA-256 of the first `n` pattern bytes.
    static std::array<std::uint8_t, 32> patternDigest(std::uint64_t n);

private:
    asio::awaitable<void> acceptLoop();

    asio::ip::tcp::acceptor acceptor_;
    asiox::TaskGroup tasks_;
};

}  // namespace vantu::testing
