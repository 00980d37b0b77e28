#include "asiox/errors.hpp"
#include "asiox/heap.hpp"
#include "netutil/bridge.hpp"
#include "socks/detail/conversation.hpp"
#include "socks/detail/http_request.hpp"
#include "socks/errors.hpp"
#include "socks/socks.hpp"
#include "textx/host_port.hpp"
#include "textx/space.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::socks::detail {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view response407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"vantu\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view response400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view response502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view connectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Interim responses (100 Continue, 103 Early Hints) relayed before the final one, at most.
constexpr int maxInterimResponses = 8;

asio::awaitable<bool> writeText(asiox::ByteStream& conn, std::string_view text) {
    const bool ok = co_await writeBytes(conn, asio::buffer(text.data(), text.size()));
    co_return ok;
}

template <bool isRequest>
void limitParser(http::parser<isRequest, http::buffer_body>& p) {
    p.header_limit(static_cast<std::uint32_t>(httpHeaderLimit));
    // Bodies stream through a fixed buffer, so their size needs no limit.
    p.body_limit(boost::none);
}

// Streams a message whose header `p` has read from `in` to `out` through `chunk`: memory
// stays bounded whatever the body's size. The header goes out at once and every piece of
// body as soon as it arrives, so a slow or endless body (events, long polls) is not held
// back. The serializer re-frames the body as the header says (chunked stays chunked).
template <bool isRequest>
asio::awaitable<error_code> relay(asiox::ByteStream& in, boost::beast::flat_buffer& inBuf,
                                  http::parser<isRequest, http::buffer_body>& p,
                                  asiox::ByteStream& out, std::span<char> chunk) {
    http::serializer<isRequest, http::buffer_body> sr{p.get()};
    auto& body = p.get().body();
    body.data = nullptr;
    body.size = 0;
    body.more = !p.is_done();
    auto [hec, hn] = co_await http::async_write_header(out, sr, asiox::use_nothrow);
    if (hec) {
        co_return hec;
    }
    if (!p.is_done()) {
        // Headers are read 4 KiB at a time; a body is read a whole piece at a time, which
        // costs a quarter of the system calls.
        inBuf.reserve(chunk.size());
    }
    for (;;) {
        if (!p.is_done()) {
            body.data = chunk.data();
            body.size = chunk.size();
            auto [ec, n] = co_await http::async_read_some(in, inBuf, p, asiox::use_nothrow);
            if (ec && ec != http::error::need_buffer) {
                co_return ec;
            }
            const std::size_t got = chunk.size() - body.size;
            // An empty piece must not reach the serializer: in a chunked body it would be
            // the last chunk.
            body.data = got > 0 ? chunk.data() : nullptr;
            body.size = got;
            body.more = !p.is_done();
            if (got == 0 && body.more) {
                continue;
            }
        } else {
            body.data = nullptr;
            body.size = 0;
            body.more = false;
        }
        auto [wec, wn] = co_await http::async_write(out, sr, asiox::use_nothrow);
        if (wec && wec != http::error::need_buffer) {
            co_return wec;
        }
        if (sr.is_done()) {
            co_return error_code{};
        }
    }
}

// Opens a tunnel for a CONNECT request and bridges it.
asio::awaitable<void> httpConnect(const Frontend& f, const asiox::Context& ctx,
                                  asiox::ByteStream& conn, asiox::BufferedReader& reader,
                                  HTTPRequestParser& req) {
    const auto addr = hostPortToAddr(req.get().target());
    if (!addr) {
        co_await writeText(conn, response400);
        co_return;
    }
    auto stream = co_await openStream(f, ctx, *addr);
    if (!stream) {
        co_await writeText(conn, response502);
        co_return;
    }
    // The opening's frames have ended; the bridging ones live as long as the connection.
    asiox::dropRecycledBlocks();
    co_await answerAndBridge(conn, reader, std::move(*stream),
                             asio::buffer(connectEstablished.data(), connectEstablished.size()));
}

// Forwards one absolute-URI request over a fresh stream and relays the response, the bodies
// streamed through `chunk`. Returns whether the connection may carry another one.
asio::awaitable<bool> httpForward(const Frontend& f, const asiox::Context& ctx,
                                  asiox::ByteStream& conn, asiox::BufferedReader& reader,
                                  HTTPRequestParser& req, std::span<char> chunk) {
    auto& msg = req.get();
    const AbsoluteURI uri = parseAbsoluteURI(msg.target());
    if (uri.kind == AbsoluteURI::bad) {
        co_return false;  // not a request line at all
    }
    if (uri.kind == AbsoluteURI::noHost) {
        co_await writeText(conn, response400);
        co_return false;
    }
    // Whatever the scheme, the origin is spoken to in plain HTTP, on port 80 by default.
    const auto addr =
        hostPortToAddr(textx::joinHostPort(uri.host, uri.port.empty() ? "80" : uri.port));
    if (!addr) {
        co_await writeText(conn, response400);
        co_return false;
    }
    // A fresh stream per request, closed when the exchange ends or the context does.
    std::optional<HeldStream> held = co_await openStream(f, ctx, *addr);
    if (!held) {
        co_await writeText(conn, response502);
        co_return false;
    }
    asiox::ByteStream& stream = **held;

    const bool requestKeepAlive = req.keep_alive();
    const bool isHead = msg.method() == http::verb::head;
    msg.target(uri.originForm);
    msg.version(11);
    msg.erase(http::field::proxy_authorization);
    msg.erase("Proxy-Connection");
    msg.erase(http::field::connection);
    msg.set(http::field::host, uri.authority);
    if (msg.find(http::field::user_agent) == msg.end()) {
        msg.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
    }
    if (!requestKeepAlive) {
        msg.set(http::field::connection, "close");
    }
    const error_code sent = co_await relay(conn, reader.buffer(), req, stream, chunk);
    if (sent) {
        co_return false;
    }

    asiox::BufferedReader fromOrigin(stream, httpHeaderLimit);
    for (int interim = 0;; ++interim) {
        http::response_parser<http::buffer_body> res;
        limitParser(res);
        res.skip(isHead);
        auto [ec, n] =
            co_await http::async_read_header(stream, fromOrigin.buffer(), res, asiox::use_nothrow);
        if (ec) {
            co_await writeText(conn, response502);
            co_return false;
        }
        const unsigned status = res.get().result_int();
        const bool informational = status >= 100 && status < 200 && status != 101;
        if (!informational || interim == maxInterimResponses) {
            // A body that ends with the connection can only be framed by closing ours too.
            if (res.need_eof() && res.get().version() == 11) {
                res.get().set(http::field::connection, "close");
            }
            const bool responseKeepAlive = res.keep_alive();
            const error_code relayed =
                co_await relay(stream, fromOrigin.buffer(), res, conn, chunk);
            if (relayed) {
                // A response cut short (the stream broke) resets the client's connection: a
                // body that ends with the connection would otherwise look complete.
                conn.abort();
                co_return false;
            }
            // After 101 the client would speak the new protocol to us; that cannot be
            // carried on, so the connection ends with this exchange.
            co_return !relayed && requestKeepAlive && responseKeepAlive && status != 101;
        }
        const error_code relayed = co_await relay(stream, fromOrigin.buffer(), res, conn, chunk);
        if (relayed) {
            conn.abort();
            co_return false;
        }
    }
}

}  // namespace

AbsoluteURI parseAbsoluteURI(std::string_view target) {
    AbsoluteURI u;
    // Scheme and authority are parsed as a URI; the path and query are handed on as the
    // client wrote them, because the origin must get them unchanged and clients do send
    // characters there (such as "|" or "^") that the URI grammar does not allow.
    const auto schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
        !boost::urls::parse_absolute_uri(target.substr(0, schemeEnd + 1))) {
        return u;  // origin form, "*" or an opaque URI: no host to forward to
    }
    const auto authorityEnd = target.find_first_of("/?#", schemeEnd + 3);
    const auto parsed = boost::urls::parse_absolute_uri(target.substr(0, authorityEnd));
    // What follows the authority was cut off above, so a path here is the rest of an
    // authority the parser stopped early in ("host:8o" reads as port 8 and path "o").
    if (!parsed || !parsed->encoded_path().empty()) {
        u.kind = AbsoluteURI::bad;  // a malformed authority: not a request line at all
        return u;
    }
    const auto type = parsed->host_type();
    if (parsed->encoded_host_address().empty() ||
        (type != boost::urls::host_type::name && type != boost::urls::host_type::ipv4 &&
         type != boost::urls::host_type::ipv6)) {
        return u;
    }
    u.kind = AbsoluteURI::ok;
    u.authority = parsed->encoded_host_and_port();
    u.host = parsed->encoded_host_address();
    u.port = parsed->port();
    const std::string_view rest =
        authorityEnd == std::string_view::npos ? std::string_view() : target.substr(authorityEnd);
    u.originForm = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    return u;
}

bool checkHTTPAuth(const Frontend& f, const HTTPRequestParser& req) {
    const auto& fields = req.get();
    const auto it = fields.find(http::field::proxy_authorization);
    if (it == fields.end()) {
        return false;
    }
    const std::string_view value = it->value();
    constexpr std::string_view prefix = "Basic ";
    if (value.size() < prefix.size() || value.substr(0, prefix.size()) != prefix) {
        return false;
    }
    const auto decoded = decodeBase64(textx::trimSpace(value.substr(prefix.size())));
    if (!decoded) {
        return false;
    }
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string_view text = *decoded;
    return f.checkUserPass(text.substr(0, colon), text.substr(colon + 1));
}

asio::awaitable<void> handleHTTP(const Frontend& f, asiox::Context ctx,
                                 std::shared_ptr<asiox::ByteStream> conn) {
    const HeldStream held(ctx, conn);
    asiox::BufferedReader reader(*conn, httpHeaderLimit);
    // One body buffer per connection, reused by every exchange on it.
    std::vector<char> chunk(httpBodyChunk);
    for (;;) {
        HTTPRequestParser req;
        limitParser(req);
        auto [ec, n] =
            co_await http::async_read_header(*conn, reader.buffer(), req, asiox::use_nothrow);
        if (ec) {
            co_return;
        }
        if (f.authRequired() && !checkHTTPAuth(f, req)) {
            co_await writeText(*conn, response407);
            co_return;
        }
        if (req.get().method_string() == "CONNECT") {
            co_await httpConnect(f, ctx, *conn, reader, req);
            co_return;
        }
        const bool more = co_await httpForward(f, ctx, *conn, reader, req, chunk);
        if (!more) {
            co_return;
        }
    }
}

}  // namespace vantu::socks::detail
