// The accepting side of the chunked HTTP disguise, used by the test server.
#include "obfs/http_chunked.hpp"
#include "textx/hex.hpp"
#include "textx/query.hpp"
#include "textx/space.hpp"

namespace vantu::obfs {
namespace {

struct RequestTarget {
    proto::Role role = proto::RoleUp;
    std::string token;
    std::string keyHint;
};

// "POST /u/<token>.gzip?..." or "GET /d/<token>.gzip?..." with an HTTP/1.x version.
bool parseRequestLine(std::string_view line, RequestTarget& out) {
    line = textx::trimSpace(line);
    std::string_view rest;
    if (line.starts_with("POST /u/")) {
        out.role = proto::RoleUp;
        rest = line.substr(8);
    } else if (line.starts_with("GET /d/")) {
        out.role = proto::RoleDown;
        rest = line.substr(7);
    } else {
        return false;
    }
    const auto space = rest.find(' ');
    if (space == std::string_view::npos || !rest.substr(space + 1).starts_with("HTTP/1.")) {
        return false;
    }
    const std::string_view target = rest.substr(0, space);
    const auto end = target.find_first_of(".?");
    // The session id in either case; handed on in the lower case the client writes.
    SessionID id{};
    if (!textx::hexDecode(target.substr(0, end), id)) {
        return false;
    }
    out.token = textx::hexEncode(id);
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        return true;
    }
    std::string_view query = target.substr(q + 1);
    // Bounded by the line length; each round removes one parameter.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        if (param.starts_with("key=")) {
            auto hint = textx::queryUnescape(param.substr(4));
            if (!hint) {
                return false;
            }
            out.keyHint = std::move(*hint);
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return true;
}

}  // namespace

asio::awaitable<LegResult> HttpChunked::ServerAccept(std::unique_ptr<asiox::ByteStream> raw) {
    asiox::BufferedReader reader(*raw);
    auto line = co_await readHeadLine(reader);
    if (!line) {
        co_return line.error();
    }
    auto host = co_await readHostHeader(reader);
    if (!host) {
        co_return host.error();
    }
    RequestTarget target;
    if (!parseRequestLine(*line, target)) {
        std::string answer;
        if (cfg_.DecoyPage.empty()) {
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(cfg_.DecoyPage.size()) + "\r\nConnection: close\r\n\r\n";
            answer.append(cfg_.DecoyPage.begin(), cfg_.DecoyPage.end());
        }
        auto [ec, n] =
            co_await asiox::writeAll(*raw, asiox::ConstBuffers::of(asio::buffer(answer)));
        (void)ec;
        (void)n;
        co_return Error::errBadRequest;
    }
    if (target.role == proto::RoleDown) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        head += contentEncoding();
        head += "Transfer-Encoding: chunked\r\nCache-Control: no-store\r\n\r\n";
        auto [ec, n] = co_await asiox::writeAll(*raw, asiox::ConstBuffers::of(asio::buffer(head)));
        (void)n;
        if (ec) {
            co_return ec;
        }
    }
    AcceptedLeg leg;
    leg.Role = target.role;
    leg.SessionID = std::move(target.token);
    leg.KeyHint = std::move(target.keyHint);
    leg.Host = std::move(*host);
    leg.Body = wrap(std::move(raw), std::move(reader));
    co_return leg;
}

}  // namespace vantu::obfs
