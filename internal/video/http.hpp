#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "asiox/notifier.hpp"
#include "transport/transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vantu::video {

/// One answer as read from the wire.
struct HttpAnswer {
    int status = 0;
    /// The answer's "X-Playback-Authorization" header.
    std::string authorization;
    std::string body;
    /// The request went out on a connection dialled for it (not a reused idle one).
    bool newConnection = false;
    /// That connection's local address, when it has one (only for a new connection).
    std::optional<asio::ip::address> localAddress;
};

/// Sets the limits every answer is read under: its head at most `maxHeaderBytes`, its body
/// at most `wireLimit`.
void limitAnswerParser(boost::beast::http::response_parser<boost::beast::http::string_body>& p);

/// A small HTTP/1.1 client for one server: Beast over connections from a dial function,
/// with a pool of idle keep-alive connections. At most `maxConns` connections at once (a
/// request waits for one to come free), at most `maxIdleConns` of them idle, idle ones
/// dropped after `idleConnTimeout`. Answer heads are limited to `maxHeaderBytes` and bodies
/// to `wireLimit` (a longer body fails with `responseAuthError`). Redirects are never
/// followed; no proxy is used; no compression is asked for.
///
/// Thread safety: none; all requests run on one event loop.
class HttpClient {
public:
    HttpClient(transport::DialFunc dial, std::string dialAddress);
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    /// Sends `req` and reads the answer, all within `ctx` (its deadline bounds dialling,
    /// writing and reading; its end closes the connection at once). A reused connection that
    /// turns out to have been closed by the server is replaced by a fresh one once.
    /// The caller keeps the client and `req` alive until this returns; `req` is left as it was.
    /// A body of known length is read straight into `storage` (its memory reused: a caller that
    /// hands back the last answer's body saves an allocation per answer).
    asio::awaitable<boost::system::result<HttpAnswer>> roundTrip(
        asiox::Context ctx, boost::beast::http::request<boost::beast::http::string_body>& req,
        std::string storage = std::string());

    /// Closes every idle connection.
    void closeIdle();

    /// Connections open now, idle or in use (for tests).
    std::size_t openConnections() const { return active_ + idle_.size(); }

private:
    struct Idle {
        std::unique_ptr<asiox::ByteStream> conn;
        asiox::TimePoint since;
    };
    struct Attempt;

    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> acquire(
        asiox::Context ctx, bool allowReuse, bool& reused);
    asio::awaitable<boost::system::result<HttpAnswer>> once(
        asiox::Context ctx, boost::beast::http::request<boost::beast::http::string_body>& req,
        bool allowReuse, bool& retryable, std::string& storage);
    void release(std::unique_ptr<asiox::ByteStream> conn, bool keep);
    void dropExpired();

    transport::DialFunc dial_;
    std::string dialAddress_;
    std::deque<Idle> idle_;
    std::size_t active_ = 0;
    asiox::Notifier freed_;
};

}  // namespace vantu::video
