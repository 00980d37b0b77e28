#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "clientcore/upstream.hpp"
#include "desktop_config.hpp"
#include "diag/log.hpp"
#include "mux/datagram.hpp"
#include "proto/addr.hpp"
#include "socks/dialer.hpp"
#include "transport/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

// The desktop control channel: what the client says on standard output, its loopback proxies,
// the desktop dialer and the wait for the tunnel.
namespace vantu::client {

using namespace std::chrono_literals;

/// Standard output or standard error as the channel writes them: every line in one write.
class LineOutput {
public:
    explicit LineOutput(int fd) : fd_(fd) {}
    /// Writes `line` and a line feed; a short write is continued (bounded), a failed one
    /// returned.
    error_code writeLine(std::string_view line) const;
    /// Writes `o` as compact JSON, members in their order, as one line.
    error_code writeJSON(const boost::json::object& o) const;
    int fd() const { return fd_; }

private:
    int fd_;
};

/// Writes the one-member line {key: value}.
error_code desktopReply(const LineOutput& output, std::string_view key, std::string_view value);

/// The word the desktop application shows for a listener that cannot be opened:
/// "proxy_port_in_use", "proxy_port_access_denied" or "proxy_listen_failed".
std::string_view desktopListenError(const error_code& ec);
/// The word for a tunnel that did not start, by the admission code the error carries:
/// "device_required", "device_limit", "device_revoked", "subscription_invalid", and
/// "unreachable" for every error without one.
std::string_view desktopStartFailedWord(const error_code& err);
/// Writes {"error":word} for `err`.
error_code desktopStartFailed(const LineOutput& output, const error_code& err);

/// Listens on 127.0.0.1 and `port` (IPv4 only). On failure writes {"error":word,"port":port}
/// and returns the error.
boost::system::result<std::unique_ptr<asio::ip::tcp::acceptor>> listenDesktopProxy(
    const asio::any_io_executor& ex, std::int64_t port, const LineOutput& output);

/// "127.0.0.1:PORT" of an open listener.
std::string listenerAddress(const asio::ip::tcp::acceptor& ln);

/// The loopback proxies of a local desktop mode.
class DesktopLocalProxies {
public:
    explicit DesktopLocalProxies(DesktopLocalConfig config) : config_(std::move(config)) {}

    /// Opens the configured listeners, HTTP first. Both ports equal: writes
    /// {"error":"proxy_ports_conflict"}; a listener that fails writes its own line. On any
    /// failure what was opened is closed again.
    error_code listen(const asio::any_io_executor& ex, const LineOutput& output);
    /// Serves the open listeners with `dialer` until `ctx` ends or an accept loop ends on its
    /// own (which ends both), after writing the address line. Returns only a write error.
    /// A failed accept is reported to `logger`.
    asio::awaitable<error_code> serve(asiox::Context ctx, socks::Dialer& dialer,
                                      const LineOutput& output, const diag::Logger& logger = {});
    void close();

    const DesktopLocalConfig& config() const { return config_; }

private:
    DesktopLocalConfig config_;
    std::unique_ptr<asio::ip::tcp::acceptor> http_;
    std::unique_ptr<asio::ip::tcp::acceptor> socks5_;
};

/// Built-in destinations that never go through the tunnel: one country's top-level domain
/// in its Latin and Cyrillic (ASCII and Unicode) forms, one domestic social network, and
/// "localhost", each with every subdomain; and the loopback addresses.
extern const std::array<std::string_view, 5> directDomains;
extern const std::array<std::string_view, 3> directIPs;

/// Whether `host` (normalised first) is a direct destination.
bool desktopDirect(std::string_view host);

/// `host` converted to ASCII by UTS #46 lookup processing (mapping, STD3 rules, bidi and
/// joiner checks), or "idna: invalid domain name".
boost::system::result<std::string> idnaToASCII(std::string_view host);

/// The dialer of the local desktop modes: direct destinations are dialled directly, every
/// other one through the tunnel. Datagram associations always go through the tunnel.
class DesktopDialer final : public socks::Dialer, public mux::DatagramDialer {
public:
    /// `tunnel` is not owned and outlives the dialer.
    DesktopDialer(socks::Dialer& tunnel, transport::DialFunc dial)
        : tunnel_(&tunnel),
          datagrams_(dynamic_cast<mux::DatagramDialer*>(&tunnel)),
          dial_(std::move(dial)) {}

    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context& ctx, const proto::Addr& addr) override;
    /// Passed on to the tunnel; a tunnel that cannot carry datagrams gives "mux: server does
    /// not support UDP".
    asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>> OpenDatagrams(
        const asiox::Context& ctx) override;

private:
    socks::Dialer* tunnel_;
    mux::DatagramDialer* datagrams_;
    transport::DialFunc dial_;
};

/// The upstream as the frontends' dialer, for streams and datagram associations.
class UpstreamDialer final : public socks::Dialer, public mux::DatagramDialer {
public:
    explicit UpstreamDialer(std::shared_ptr<clientcore::Upstream> upstream)
        : upstream_(std::move(upstream)) {}

    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context& ctx, const proto::Addr& addr) override;
    asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>> OpenDatagrams(
        const asiox::Context& ctx) override;

private:
    std::shared_ptr<clientcore::Upstream> upstream_;
};

/// How often the wait for the tunnel looks whether it is ready.
inline constexpr asiox::Clock::duration desktopReadyPoll = 25ms;
/// Limit of the wait for the tunnel at start.
inline constexpr asiox::Clock::duration desktopReadyTimeout = 12s;

/// Waits for the first start attempt of the upstream's run, then until it is ready; the
/// attempt's error or the context's error ends the wait.
asio::awaitable<error_code> waitDesktopReady(asiox::Context ctx, clientcore::Upstream& upstream);

}  // namespace vantu::client
