#pragma once

// Loopback helpers for the frontend tests: dialers of our own, a served frontend, raw
// clients and the small pieces of I/O the conversations need.

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/task_group.hpp"
#include "asiox/tcp_stream.hpp"
#include "socks/dialer.hpp"
#include "socks/socks.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantu::socks::testing {

using asio::ip::tcp;

/// Records every address asked for. Connects over loopback TCP to `target` when it is set,
/// otherwise fails every call.
class LoopbackDialer final : public Dialer {
public:
    std::vector<proto::Addr> asked;
    std::optional<tcp::endpoint> target;

    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context& ctx, const proto::Addr& addr) override;
};

/// A frontend serving one protocol on a loopback listener until `stop()`.
class Served {
public:
    enum Kind { socks5, httpProxy };
    Served(const asio::any_io_executor& ex, Frontend& f, Kind kind);
    tcp::endpoint endpoint() const { return ln_.local_endpoint(); }
    const asiox::Context& context() const { return ctx_; }
    /// Cancels the serving context and returns once the accept loop has returned.
    asio::awaitable<void> stop();

private:
    asiox::Context ctx_;
    tcp::acceptor ln_;
    asiox::TaskGroup tasks_;
};

asio::awaitable<tcp::socket> connectTo(tcp::endpoint ep);
asio::awaitable<void> writeString(tcp::socket& s, const std::string& bytes);
/// Reads exactly `n` bytes, or fewer when the connection ends first.
asio::awaitable<std::string> readN(tcp::socket& s, std::size_t n);
/// Reads until the connection ends (end of stream or an error), at most `limit` bytes.
asio::awaitable<std::string> readToEnd(tcp::socket& s, std::size_t limit = 1 << 20);

/// "\x05\x01\x00\x01" 127.0.0.1 port: a CONNECT request for a loopback endpoint.
std::string connectRequest(const tcp::endpoint& ep);
std::string bytes(std::initializer_list<int> b);

}  // namespace vantu::socks::testing
