/*
 * Runs an HTTP proxy and a small web server side by side on loopback; the web server hands out a
 * script that tells a browser which hosts go to the proxy. serveDesktopPAC binds both listeners
 * first, because the proxy's port goes into the script and the web server's port into the
 * announced URL. Script, secret path and time limits sit in one PACSite, which the connections
 * share read-only. servePACConnection does the reading and writing, while pacAnswer decides each
 * answer without any I/O.
 */
#include "desktop_pac.hpp"

#include "asiox/task_group.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>

#include <openssl/rand.h>

#include <array>
#include <memory>

namespace vantu::client {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;

/// Largest request head and body the PAC server reads; a PAC fetch has no body at all.
constexpr std::size_t pacRequestLimit = 65536;

// The three markers are filled in by pacScript. A domain matches itself and its subdomains: for
// "a.example.com" and "example.com" the lengths are 13 and 11, so the substring from 1 is
// ".example.com" and matches, while "notexample.com" yields "texample.com" and does not. Addresses
// match only as identical text.
constexpr std::string_view scriptTemplate = R"(var directDomains = @DOMAINS@;
var directIPs = @IPS@;
var proxy = @PROXY@;

function FindProxyForURL(url, host) {
  host = String(host).toLowerCase();
  if (host.length > 0 && host.charAt(host.length - 1) === ".") {
    host = host.substring(0, host.length - 1);
  }
  for (var i = 0; i < directDomains.length; i++) {
    var d = directDomains[i];
    if (host === d || (host.length > d.length &&
                       host.substring(host.length - d.length - 1) === "." + d)) {
      return "DIRECT";
    }
  }
  for (var j = 0; j < directIPs.length; j++) {
    if (host === directIPs[j]) {
      return "DIRECT";
    }
  }
  return proxy;
}
)";

template <std::size_t N>
std::string jsonList(const std::array<std::string_view, N>& items) {
    boost::json::array a;
    for (const std::string_view s : items) {
        a.emplace_back(boost::json::string(s));
    }
    return boost::json::serialize(a);
}

// Replaces the first occurrence only, and leaves the text as it is when the marker is absent.
void replace(std::string& text, std::string_view marker, const std::string& with) {
    const auto at = text.find(marker);
    if (at != std::string::npos) {
        text.replace(at, marker.size(), with);
    }
}

// The decoded path of a request target in origin form ("/a%20b?q") or absolute form
// ("http://host/path"); none when it is neither.
std::optional<std::string> decodedPath(std::string_view target) {
    if (target.starts_with('/')) {
        // The query is not part of the path, so "/a%20b?q" gives "/a b".
        auto u = boost::urls::parse_origin_form(target);
        if (u) {
            return std::string(u->path());
        }
        return std::nullopt;
    }
    auto u = boost::urls::parse_absolute_uri(target);
    if (u) {
        return std::string(u->path());
    }
    return std::nullopt;
}

struct PACSite {
    std::string path;
    std::string script;
    PACTiming timing;
};

// One connection of the PAC server: requests one after another while the client keeps the
// connection, each read and each answer within its limit.
asio::awaitable<void> servePACConnection(asiox::Context /*ctx*/,
                                         std::shared_ptr<asiox::ByteStream> conn,
                                         std::shared_ptr<const PACSite> site) {
    // Lives across the loop because a read may take in bytes of the next request; the parser, good
    // for one message, is made anew each time.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(pacRequestLimit));
        parser.body_limit(pacRequestLimit);
        conn->setReadDeadline(asiox::Clock::now() + site->timing.readHeader);
        auto [rec, rn] = co_await http::async_read(*conn, buffer, parser, asiox::use_nothrow);
        // A timeout, a closed connection and a request over the limits all end here, without an
        // answer.
        if (rec) {
            break;
        }
        conn->setReadDeadline(asiox::noDeadline);
        const auto& req = parser.get();
        const PACAnswer a = pacAnswer(req.method_string(), req.target(), site->path, site->script);
        const bool keepAlive = req.keep_alive();
        http::response<http::string_body> res(static_cast<http::status>(a.status), req.version());
        res.set(http::field::content_type, a.contentType);
        if (a.noStore) {
            res.set(http::field::cache_control, "no-store");
        }
        if (a.noSniff) {
            res.set("X-Content-Type-Options", "nosniff");
        }
        // Taken from the answer, not from res, whose body stays empty for HEAD.
        res.content_length(a.body.size());
        res.keep_alive(keepAlive);
        if (req.method() != http::verb::head) {
            res.body() = a.body;
        }
        conn->setWriteDeadline(asiox::Clock::now() + site->timing.write);
        http::response_serializer<http::string_body> sr(res);
        if (req.method() == http::verb::head) {
            // The head alone: its Content-Length tells the size of the body not sent.
            auto [wec, wn] = co_await http::async_write_header(*conn, sr, asiox::use_nothrow);
            if (wec) {
                break;
            }
        } else {
            auto [wec, wn] = co_await http::async_write(*conn, sr, asiox::use_nothrow);
            if (wec) {
                break;
            }
        }
        conn->setWriteDeadline(asiox::noDeadline);
        if (!keepAlive) {
            break;
        }
    }
    conn->close();
}

// Port 0 lets the system choose a free port, so the real one is known only after the bind. The
// first failing step skips the rest and its error is returned.
error_code openLoopback(tcp::acceptor& ln) {
    error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    ln.open(at.protocol(), ec);
    if (!ec) {
        ln.bind(at, ec);
    }
    if (!ec) {
        ln.listen(asio::socket_base::max_listen_connections, ec);
    }
    return ec;
}

}  // namespace

std::string pacToken() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::array<unsigned char, pacTokenLength> random{};
    // Without good random bytes there is no token at all, since the path is what keeps the script
    // from being guessed: 26 characters of 5 bits each make 130 bits.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error("no cryptographic random source");
    }
    std::string token;
    token.reserve(pacTokenLength);
    for (const unsigned char r : random) {
        // A byte of 200 gives index 8, the letter I.
        token.push_back(alphabet[r % alphabet.size()]);  // 256 is a multiple of 32: uniform
    }
    return token;
}

std::string pacScript(std::string_view proxy) {
    std::string text(scriptTemplate);
    replace(text, "@DOMAINS@", jsonList(directDomains));
    replace(text, "@IPS@", jsonList(directIPs));
    // Serializing as JSON supplies the quotes and escapes of a script string. The value names no
    // DIRECT fallback, so a browser is not told to go around a proxy that fails.
    replace(text, "@PROXY@",
            boost::json::serialize(boost::json::string("PROXY " + std::string(proxy))));
    return text;
}

PACAnswer pacAnswer(std::string_view method, std::string_view target, std::string_view path,
                    const std::string& script) {
    const auto decoded = decodedPath(target);
    // Another method on the right path gets the same 404 as a wrong path.
    if (decoded && *decoded == path && (method == "GET" || method == "HEAD")) {
        return PACAnswer{200, std::string(pacContentType), script, true, false};
    }
    return PACAnswer{404, "text/plain; charset=utf-8", "404 page not found\n", false, true};
}

asio::awaitable<error_code> serveDesktopPAC(asiox::Context ctx, socks::Frontend& frontend,
                                            const LineOutput& output, PACTiming timing) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor proxyLn(ex);
    tcp::acceptor pacLn(ex);
    if (const error_code ec = openLoopback(proxyLn)) {
        co_return ec;
    }
    if (const error_code ec = openLoopback(pacLn)) {
        co_return ec;
    }
    auto site = std::make_shared<PACSite>();
    site->path = "/" + pacToken() + ".pac";
    site->script = pacScript(listenerAddress(proxyLn));
    site->timing = timing;
    const std::string url = "http://" + listenerAddress(pacLn) + site->path;

    // From here on a cancelled co_await no longer throws by itself, which would skip the winding
    // down at the end while the proxy task still uses proxyLn.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A context of its own lets the proxy be stopped when the PAC side ends, or the URL cannot be
    // written, while ctx goes on.
    const asiox::Context proxyCtx = ctx.withCancel();
    asiox::TaskGroup proxyTask(ex);
    // Only the HTTP proxy protocol: there is no SOCKS5 listener in this mode.
    proxyTask.spawn(frontend.ServeHTTP(proxyCtx, proxyLn));
    error_code result = desktopReply(output, "pacURL", url);
    if (!result) {
        socks::ConnHandler handle = [site](asiox::Context c,
                                           std::shared_ptr<asiox::ByteStream> conn) {
            return servePACConnection(std::move(c), std::move(conn), site);
        };
        co_await frontend.serve(ctx, pacLn, std::move(handle));
        if (!ctx.isDone()) {
            // Accepting failed for good while the run goes on.
            result = asio::error::connection_aborted;
        }
    }
    // Cancel before waiting, or the wait could last as long as the proxy serves.
    proxyCtx.cancel();
    // The wait must run to its end even if this coroutine has been cancelled, because the proxy
    // task refers to the local proxyLn.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await proxyTask.wait();
    co_return result;
}

}  // namespace vantu::client
