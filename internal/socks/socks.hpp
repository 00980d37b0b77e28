#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "asiox/errors.hpp"
#include "diag/log.hpp"
#include "proto/addr.hpp"
#include "socks/dialer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantu::socks {

/// How long a SOCKS5 client may take for greeting, authentication and request together.
inline constexpr std::chrono::seconds socksHandshakeTimeout{10};

/// Largest request or response header the HTTP proxy accepts; a larger one ends the exchange.
inline constexpr std::size_t httpHeaderLimit = 64 * 1024;

/// The pause after a failed accept doubles from the first to the last while failures go on.
inline constexpr std::chrono::milliseconds acceptRetryFirst{5};
inline constexpr std::chrono::milliseconds acceptRetryLast{1000};

/// Size of the buffer that HTTP bodies stream through, in each direction.
inline constexpr std::size_t httpBodyChunk = 16384;

/// The per-connection handler of an accept loop. It owns the connection; the loop also
/// closes it when the loop's context ends.
using ConnHandler =
    std::function<asio::awaitable<void>(asiox::Context, std::shared_ptr<asiox::ByteStream>)>;

/// The local SOCKS5 and HTTP proxy frontends. The caller fills the fields before serving and
/// never changes them afterwards.
///
/// Thread safety: read-only while serving; all tasks run on one event loop.
/// Cancellation: every operation ends when its context ends, closing what it serves.
class Frontend {
public:
    std::string SOCKSAddr;            ///< SOCKS5 listen address "host:port"; empty disables it
    std::string HTTPAddr;             ///< HTTP proxy listen address "host:port"; empty disables it
    socks::Dialer* Dialer = nullptr;  ///< opens every stream; not owned, outlives serving
    std::string Username;             ///< empty together with `Password`: no authentication
    std::string Password;
    /// The SOCKS5 handshake limit; tests shorten it.
    std::chrono::steady_clock::duration HandshakeTimeout = socksHandshakeTimeout;
    /// Where a failed accept is reported ("proxy_accept_failed"); none discards.
    diag::Logger Logger;

    bool authRequired() const { return !Username.empty() || !Password.empty(); }
    /// Both compared in constant time over their length; the password only when the user
    /// name matched.
    bool checkUserPass(std::string_view u, std::string_view p) const;

    /// The listeners of the configured addresses; an empty address has none.
    struct Listeners {
        std::unique_ptr<asio::ip::tcp::acceptor> socks;
        std::unique_ptr<asio::ip::tcp::acceptor> http;
    };

    /// Listens on the configured addresses and serves until `ctx` ends; an accept loop that
    /// stops early does not end it. Returns the credentials error, or the first listen error.
    asio::awaitable<error_code> ListenAndServe(asiox::Context ctx);
    /// The first half of `ListenAndServe`: checks the credentials and opens the listeners,
    /// so that a program can report a mistake in either before it starts anything else.
    /// Errors name what failed ("listen tcp 127.0.0.1:1080: bind: Address already in use").
    asio::awaitable<boost::system::result<Listeners, asiox::DetailedError>> Listen();
    /// The second half: serves on the listeners until `ctx` ends, then closes them.
    asio::awaitable<void> Serve(asiox::Context ctx, Listeners listeners);
    /// Serves SOCKS5 on an open listener until `ctx` ends.
    asio::awaitable<void> ServeSOCKS5(asiox::Context ctx, asio::ip::tcp::acceptor& ln);
    /// Serves the HTTP proxy on an open listener until `ctx` ends.
    asio::awaitable<void> ServeHTTP(asiox::Context ctx, asio::ip::tcp::acceptor& ln);

    /// The accept loop: each connection runs `handle` as its own task. Ending `ctx` closes the
    /// listener and every served connection; returns only after every handler has returned.
    /// A failed accept (say, out of descriptors) is logged and retried after a pause that
    /// grows from 5 ms to 1 s while failures go on, so the listener outlives a burst.
    asio::awaitable<void> serve(asiox::Context ctx, asio::ip::tcp::acceptor& ln,
                                ConnHandler handle);
};

/// The destination of "host:port": an IPv4 or IPv4-mapped address gives type 1, another IPv6
/// address type 4, anything else a normalised name of type 3. A text that does not split
/// or whose port is not a decimal 16-bit number gives its `textx::AddressError`, an empty host
/// or port 0 `errProxyTarget`.
boost::system::result<proto::Addr> hostPortToAddr(std::string_view hp);

/// Standard base64 (RFC 4648) with "=" fill; line breaks inside are skipped. Empty on error.
std::optional<std::string> decodeBase64(std::string_view in);

}  // namespace vantu::socks
