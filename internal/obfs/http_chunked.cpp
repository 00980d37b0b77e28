#include "obfs/http_chunked.hpp"

#include "obfs/chunked_conn.hpp"
#include "obfs/gzip_conn.hpp"
#include "obfs/random.hpp"
#include "textx/hex.hpp"
#include "textx/query.hpp"
#include "textx/quote.hpp"
#include "textx/space.hpp"

#include <chrono>
#include <cstdio>

namespace vantu::obfs {
namespace {

constexpr std::int64_t cookieMaxAgeSeconds = 30 * 24 * 3600;
constexpr std::string_view defaultHost = "localhost";
constexpr std::string_view defaultLang = "en-US,en;q=0.9";

std::int64_t unixMillisNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string metricaCookie(std::int64_t nowUnixSeconds) {
    const std::int64_t t =
        nowUnixSeconds - static_cast<std::int64_t>(detail::randomBelow(cookieMaxAgeSeconds));
    const auto uid = detail::randomBelow(1000000000);
    const auto isad = 1 + detail::randomBelow(2);
    char buf[160];
    std::snprintf(buf, sizeof buf, "_ym_uid=%lld%09llu; _ym_d=%lld; _ym_isad=%llu; _ym_visorc=w",
                  static_cast<long long>(t), static_cast<unsigned long long>(uid),
                  static_cast<long long>(t), static_cast<unsigned long long>(isad));
    return buf;
}

std::string cacheBuster(std::int64_t unixMillis, std::string_view keyHint) {
    std::string q = "?_t=" + std::to_string(unixMillis);
    if (!keyHint.empty()) {
        q += "&key=";
        q += textx::queryEscape(keyHint);
    }
    return q;
}

std::string sessionToken(const SessionID& id) {
    return textx::hexEncode(id);
}

HttpChunked::HttpChunked(Config cfg) : cfg_(std::move(cfg)) {
    if (cfg_.Host.empty()) {
        cfg_.Host = defaultHost;
    }
    if (cfg_.UA.empty()) {
        const Profile& p = profiles[detail::randomBelow(profiles.size())];
        cfg_.UA = p.UA;
        lang_ = p.Lang;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    cookie_ = metricaCookie(now);
}

HttpChunked::HttpChunked(Config cfg, std::string lang, std::string cookie)
    : cfg_(std::move(cfg)), lang_(std::move(lang)), cookie_(std::move(cookie)) {
    if (cfg_.Host.empty()) {
        cfg_.Host = defaultHost;
    }
}

std::string_view HttpChunked::acceptLang() const {
    return lang_.empty() ? defaultLang : std::string_view(lang_);
}

std::string HttpChunked::cookieHeader() const {
    return cookie_.empty() ? std::string() : "Cookie: " + cookie_ + "\r\n";
}

std::string_view HttpChunked::contentEncoding() const {
    return cfg_.Gzip ? "Content-Encoding: gzip\r\n" : "";
}

std::string HttpChunked::uploadRequest(std::string_view token, std::string_view query) const {
    const std::string& host = cfg_.Host;
    std::string h;
    h.reserve(640 + cookie_.size() + host.size() * 3);
    h.append("POST /u/").append(token).append(".gzip").append(query).append(" HTTP/1.1\r\n");
    h.append("Host: ").append(host).append("\r\n");
    h.append("Connection: keep-alive\r\n");
    h.append("User-Agent: ").append(cfg_.UA).append("\r\n");
    h.append("Accept: */*\r\n");
    h.append("Origin: http://").append(host).append("\r\n");
    h.append("Referer: http://").append(host).append("/\r\n");
    h.append("Accept-Encoding: gzip, deflate\r\n");
    h.append("Accept-Language: ").append(acceptLang()).append("\r\n");
    h.append(cookieHeader());
    h.append("Content-Type: application/octet-stream\r\n");
    h.append(contentEncoding());
    h.append("Transfer-Encoding: chunked\r\n");
    h.append("\r\n");
    return h;
}

std::string HttpChunked::downloadRequest(std::string_view token, std::string_view query) const {
    const std::string& host = cfg_.Host;
    std::string h;
    h.reserve(512 + cookie_.size() + host.size() * 2);
    h.append("GET /d/").append(token).append(".gzip").append(query).append(" HTTP/1.1\r\n");
    h.append("Host: ").append(host).append("\r\n");
    h.append("Connection: keep-alive\r\n");
    h.append("User-Agent: ").append(cfg_.UA).append("\r\n");
    h.append("Accept: */*\r\n");
    h.append("Referer: http://").append(host).append("/\r\n");
    h.append("Accept-Encoding: gzip, deflate\r\n");
    h.append("Accept-Language: ").append(acceptLang()).append("\r\n");
    h.append(cookieHeader());
    h.append("\r\n");
    return h;
}

asio::awaitable<boost::system::result<std::string>> readHeadLine(asiox::BufferedReader& r) {
    auto line = co_await r.readLine();
    if (!line && line.error() == asio::error::no_buffer_space) {
        co_return Error::errLineTooLong;
    }
    co_return line;
}

asio::awaitable<boost::system::result<void, DetailedError>> readStatusLine(
    asiox::BufferedReader& r) {
    auto line = co_await readHeadLine(r);
    if (!line) {
        const error_code ec = line.error();
        co_return DetailedError{ec, ec.message()};
    }
    if (line->find(" 200 ") == std::string::npos) {
        co_return DetailedError{
            Error::ErrUnexpectedResponse,
            "obfs: unexpected response " + textx::quote(textx::trimSpace(*line))};
    }
    co_return boost::system::result<void, DetailedError>();
}

asio::awaitable<boost::system::result<std::string>> readHostHeader(asiox::BufferedReader& r) {
    std::string host;
    // Each line is at most one buffer long; the connection's deadline bounds the count.
    for (;;) {
        auto line = co_await readHeadLine(r);
        if (!line) {
            co_return line.error();
        }
        const std::string_view l = textx::trimSpace(*line);
        if (l.empty()) {
            co_return host;
        }
        const auto colon = l.find(':');
        if (colon != std::string_view::npos && colon == 4) {
            std::string name(l.substr(0, 4));
            for (char& c : name) {
                c = static_cast<char>(c | 0x20);
            }
            if (name == "host") {
                host = textx::trimSpace(l.substr(colon + 1));
            }
        }
    }
}

std::unique_ptr<asiox::ByteStream> HttpChunked::wrap(std::unique_ptr<asiox::ByteStream> raw,
                                                     asiox::BufferedReader reader) const {
    std::unique_ptr<asiox::ByteStream> conn =
        std::make_unique<ChunkedConn>(std::move(raw), std::move(reader));
    if (cfg_.Gzip) {
        conn = std::make_unique<GzipConn>(std::move(conn));
    }
    return conn;
}

asio::awaitable<StreamResult> HttpChunked::ClientLeg(std::unique_ptr<asiox::ByteStream> raw,
                                                     proto::Role role, SessionID id) {
    const std::string token = sessionToken(id);
    const std::string query = cacheBuster(unixMillisNow(), cfg_.KeyHint);
    const std::string head =
        role == proto::RoleUp ? uploadRequest(token, query) : downloadRequest(token, query);
    auto [ec, n] = co_await asiox::writeAll(*raw, asiox::ConstBuffers::of(asio::buffer(head)));
    (void)n;
    if (ec) {
        co_return ec;
    }
    asiox::BufferedReader reader(*raw);
    // The server's answer on the up leg is never read: that leg only sends.
    if (role != proto::RoleUp) {
        auto status = co_await readStatusLine(reader);
        if (!status) {
            co_return status.error();
        }
        auto headers = co_await readHostHeader(reader);
        if (!headers) {
            co_return headers.error();
        }
    }
    co_return wrap(std::move(raw), std::move(reader));
}

}  // namespace vantu::obfs
