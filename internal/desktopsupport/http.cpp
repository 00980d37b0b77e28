#include "desktopsupport/http.hpp"

#include "asiox/byte_stream.hpp"
#include "desktopsupport/errors.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>

namespace vantu::desktopsupport {
namespace {

namespace ssl = asio::ssl;
using boost::system::result;

// A connection as the lowest layer of a TLS stream, which wants one under it.
class TLSNext {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = TLSNext;

    explicit TLSNext(asiox::ByteStream& conn) : conn_(&conn) {}

    executor_type get_executor() { return conn_->get_executor(); }
    TLSNext& lowest_layer() { return *this; }
    const TLSNext& lowest_layer() const { return *this; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return conn_->async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return conn_->async_write_some(buffers, std::forward<Token>(token));
    }

private:
    asiox::ByteStream* conn_;
};

using TLSStream = ssl::stream<TLSNext>;

// Where a request goes, taken apart once.
struct Target {
    std::string host;       // a name, or an address without brackets
    bool hostIsIP = false;  // then no SNI, and the certificate must name the address
    std::string dialAddress;
    std::string hostHeader;
    std::string requestTarget;
};

result<Target> parseTarget(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        return Error::errInvalidURL;
    }
    const auto& u = *parsed;
    if (u.scheme_id() != boost::urls::scheme::https) {
        return Error::errUnsupportedScheme;
    }
    Target t;
    switch (u.host_type()) {
        case boost::urls::host_type::name:
            t.host = u.host();
            break;
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            t.host = u.host_address();
            t.hostIsIP = true;
            break;
        default:
            return Error::errInvalidURL;
    }
    if (t.host.empty() || u.has_userinfo() || (u.has_port() && u.port_number() == 0)) {
        return Error::errInvalidURL;
    }
    const std::string port = u.has_port() ? std::string(u.port()) : "443";
    const bool v6 = u.host_type() == boost::urls::host_type::ipv6;
    t.dialAddress = (v6 ? "[" + t.host + "]" : t.host) + ":" + port;
    t.hostHeader = u.encoded_host_and_port();
    t.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) {
        t.requestTarget += "?";
        t.requestTarget += u.encoded_query();
    }
    return t;
}

// Names the server that the certificate must prove and, for names, asks for it by SNI.
error_code prepareTLS(TLSStream& tls, const Target& t) {
    SSL* native = tls.native_handle();
    const auto sslError = [] {
        return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    };
    if (t.hostIsIP) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str()) != 1) {
            return sslError();
        }
    } else {
        SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(native, t.host.c_str()) != 1 ||
            SSL_set1_host(native, t.host.c_str()) != 1) {
            return sslError();
        }
    }
    tls.set_verify_mode(ssl::verify_peer);
    return {};
}

// The answer head, then the body into `out.Body` until it ends or `limit` bytes are in.
asio::awaitable<error_code> readAnswer(TLSStream& tls, bool head, std::size_t limit,
                                       std::size_t headerLimit, Response& out) {
    boost::beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(headerLimit));
    // The body is read only as far as `limit`; its declared size does not matter.
    parser.body_limit(boost::none);
    parser.skip(head);
    auto [hec, hn] = co_await http::async_read_header(tls, buf, parser, asiox::use_nothrow);
    if (hec) {
        co_return hec;
    }
    out.Status = parser.get().result_int();
    out.Header = parser.get().base();

    std::array<char, 4096> chunk{};
    while (!parser.is_done() && out.Body.size() < limit) {
        const std::size_t want = std::min(chunk.size(), limit - out.Body.size());
        parser.get().body().data = chunk.data();
        parser.get().body().size = want;
        auto [ec, n] = co_await http::async_read(tls, buf, parser, asiox::use_nothrow);
        out.Body.append(chunk.data(), want - parser.get().body().size);
        if (ec == http::error::need_buffer) {
            continue;
        }
        if (ec == ssl::error::stream_truncated && parser.need_eof()) {
            // A body that ends with the connection, closed without a TLS goodbye: all of it
            // arrived, as nothing says how long it was meant to be.
            error_code eofEc;
            parser.put_eof(eofEc);
            co_return eofEc;
        }
        if (ec) {
            co_return ec;
        }
    }
    out.BodyCut = !parser.is_done();
    co_return error_code{};
}

asio::awaitable<result<Response>> exchange(asiox::Context ctx, transport::DialFunc dial,
                                           ClientLimits limits,
                                           std::shared_ptr<ssl::context> tlsContext, Request req,
                                           std::size_t bodyLimit) {
    auto target = parseTarget(req.URL);
    if (!target) {
        co_return target.error();
    }
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    auto dialed = co_await dial(ctx, "tcp", target->dialAddress);
    if (!dialed) {
        co_return ctx.isDone() ? ctx.err() : dialed.error();
    }
    const std::unique_ptr<asiox::ByteStream> conn = std::move(*dialed);
    asiox::ByteStream* raw = conn.get();
    const asiox::Registration closeOnEnd = ctx.afterCancel([raw] { raw->close(); });
    conn->setDeadline(ctx.deadline());

    TLSStream tls(TLSNext(*conn), *tlsContext);
    Response out;
    error_code ec = prepareTLS(tls, *target);
    if (!ec) {
        auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asiox::use_nothrow);
        ec = hec;
    }
    if (!ec) {
        http::request<http::string_body> msg(req.Method, target->requestTarget, 11);
        msg.set(http::field::host, target->hostHeader);
        for (const auto& [name, value] : req.Header) {
            msg.insert(name, value);
        }
        msg.keep_alive(false);
        msg.body() = std::move(req.Body);
        if (!msg.body().empty() || req.Method == http::verb::post ||
            req.Method == http::verb::put) {
            msg.prepare_payload();
        }
        auto [wec, wn] = co_await http::async_write(tls, msg, asiox::use_nothrow);
        ec = wec;
    }
    if (!ec) {
        ec = co_await readAnswer(tls, req.Method == http::verb::head, bodyLimit, limits.HeaderBytes,
                                 out);
    }
    conn->close();
    if (ec) {
        co_return ctx.isDone() ? ctx.err() : ec;
    }
    co_return out;
}

// Trusts what OpenSSL's default verify paths hold: the hashed folder (SSL_CERT_DIR, else the
// built-in one) and the bundle file (SSL_CERT_FILE, else the built-in one). Unlike
// SSL_CTX_set_default_verify_paths, which parses the whole bundle up front (some 45 ms of CPU
// for the system's 145 roots, paid by every support action), the folder is asked first, one
// file per lookup, and the bundle is read only when the folder lacks the issuer. Failures to
// add a place leave it out: a peer that needs it then fails its check, as it should.
void trustDefaultPlaces(X509_STORE* store) {
    if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
    }
    const char* bundle = std::getenv(X509_get_default_cert_file_env());
    if (bundle == nullptr) {
        bundle = X509_get_default_cert_file();
    }
    if (X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
        X509_LOOKUP_add_store(file, bundle);
    }
    ::ERR_clear_error();
}

}  // namespace

std::shared_ptr<ssl::context> newTLSContext() {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    trustDefaultPlaces(SSL_CTX_get_cert_store(c->native_handle()));
    c->set_verify_mode(ssl::verify_peer);
    return c;
}

std::shared_ptr<ssl::context> sharedTLSContext() {
    static const std::shared_ptr<ssl::context> shared = newTLSContext();
    return shared;
}

DirectClient::DirectClient(transport::DialFunc dial, ClientLimits limits)
    : dial_(dial ? std::move(dial) : transport::TCPDialer()),
      limits_(limits),
      tls_(sharedTLSContext()) {}

asio::awaitable<result<Response>> DirectClient::Do(asiox::Context ctx, Request req,
                                                   std::size_t bodyLimit) const {
    return exchange(std::move(ctx), dial_, limits_, tls_, std::move(req), bodyLimit);
}

}  // namespace vantu::desktopsupport
