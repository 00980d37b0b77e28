#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "transport/transport.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace vantu::desktopsupport {

namespace http = boost::beast::http;

/// One request of the direct client.
struct Request {
    http::verb Method = http::verb::get;
    /// "https://host[:port]/path[?query]".
    std::string URL;
    /// Header fields sent after "Host", in this order.
    std::vector<std::pair<std::string, std::string>> Header;
    /// Sent with its length for methods that carry a body.
    std::string Body;
};

/// What came back. A redirect is an answer like any other: it is never followed.
struct Response {
    unsigned Status = 0;
    http::fields Header;
    /// The first bytes of the body, at most the limit the request was made with.
    std::string Body;
    /// True when the body went on past what was read.
    bool BodyCut = false;
};

/// Bounds of one exchange besides its time limit, which the caller's context carries.
struct ClientLimits {
    /// Largest answer head (status line and header fields) accepted.
    std::size_t HeaderBytes = 65536;
};

/// The TLS settings of an HTTPS client: TLS 1.2 or later, and the peer's certificate checked
/// against what OpenSSL's default verify paths hold (SSL_CERT_FILE and SSL_CERT_DIR select
/// them as usual; the hashed folder is asked first and the bundle file read only when needed).
std::shared_ptr<asio::ssl::context> newTLSContext();

/// The TLS settings of every HTTPS client of the process, built on first use and shared.
std::shared_ptr<asio::ssl::context> sharedTLSContext();

/// The direct client (`directClient`): HTTPS over connections from a dial function, with the
/// certificate and host name checked, no proxy of any kind (proxy settings from the
/// environment are never read, so this traffic never goes through the tunnel or a system
/// proxy), and no redirect followed. Each exchange has a connection of its own, which is
/// closed when the answer has been read, so nothing stays idle afterwards.
///
/// Thread safety: one event loop; `Do` may run several times at once.
class DirectClient {
public:
    /// `dial` makes the connections (plain TCP when empty), for example through the tunnel.
    explicit DirectClient(transport::DialFunc dial = {}, ClientLimits limits = {});

    /// Sends `req` and reads the answer head and at most `bodyLimit` bytes of its body, all
    /// before `ctx` ends; an ended context fails with its own error. A HEAD answer has no
    /// body.
    /// Cancellation: cancelling the context closes the connection at once.
    asio::awaitable<boost::system::result<Response>> Do(asiox::Context ctx, Request req,
                                                        std::size_t bodyLimit) const;

private:
    transport::DialFunc dial_;
    ClientLimits limits_;
    std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace vantu::desktopsupport
