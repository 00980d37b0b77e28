#include "video/http.hpp"

#include "asiox/errors.hpp"
#include "asiox/wait.hpp"
#include "video/errors.hpp"
#include "video/protocol.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstring>

namespace vantu::video {

namespace http = boost::beast::http;
using asiox::use_nothrow;

namespace {

// Failures that mean a kept-alive connection had already been closed by the server.
bool staleConnection(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == http::error::end_of_stream ||
           ec == asiox::Error::closedPipe;
}

// Reads a body of `length` bytes into `body`: first what `buf` already holds, then straight
// from `conn`. The body's memory is reused; only bytes beyond its old size are cleared first.
asio::awaitable<error_code> readBody(asiox::ByteStream& conn, boost::beast::flat_buffer& buf,
                                     std::size_t length, std::string& body) {
    body.resize(length);
    const std::size_t buffered = std::min(buf.size(), length);
    std::memcpy(body.data(), buf.data().data(), buffered);
    buf.consume(buffered);
    std::size_t have = buffered;
    while (have < length) {
        auto [ec, n] = co_await conn.readSome(asio::buffer(body.data() + have, length - have));
        have += n;
        if (ec && have < length) {
            // As the parser reports it: the answer ended before its body did.
            co_return ec == asio::error::eof ? error_code(http::error::partial_message) : ec;
        }
    }
    co_return error_code{};
}

}  // namespace

HttpClient::HttpClient(transport::DialFunc dial, std::string dialAddress)
    : dial_(std::move(dial)), dialAddress_(std::move(dialAddress)) {}

HttpClient::~HttpClient() {
    closeIdle();
}

void HttpClient::closeIdle() {
    for (auto& i : idle_) {
        i.conn->close();
    }
    idle_.clear();
    freed_.notifyAll();
}

void HttpClient::dropExpired() {
    const auto now = asiox::Clock::now();
    while (!idle_.empty() && now - idle_.front().since >= idleConnTimeout) {
        idle_.front().conn->close();
        idle_.pop_front();
    }
}

void HttpClient::release(std::unique_ptr<asiox::ByteStream> conn, bool keep) {
    --active_;
    if (keep && idle_.size() < maxIdleConns) {
        conn->setDeadline(asiox::noDeadline);
        idle_.push_back(Idle{std::move(conn), asiox::Clock::now()});
    } else {
        conn->close();
    }
    freed_.notifyAll();
}

asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> HttpClient::acquire(
    asiox::Context ctx, bool allowReuse, bool& reused) {
    for (;;) {
        dropExpired();
        if (ctx.isDone()) {
            co_return ctx.err();
        }
        if (allowReuse && !idle_.empty()) {
            // The most recently used connection is the least likely to have been dropped.
            auto conn = std::move(idle_.back().conn);
            idle_.pop_back();
            ++active_;
            reused = true;
            co_return conn;
        }
        if (active_ + idle_.size() < maxConns) {
            break;
        }
        if (!idle_.empty()) {
            // Make room for a fresh connection by giving up the oldest idle one.
            idle_.front().conn->close();
            idle_.pop_front();
            continue;
        }
        const std::size_t before = active_;
        const asiox::WaitStatus st =
            co_await asiox::waitUntil([&] { return active_ < before || !idle_.empty(); },
                                      asiox::Sources(&freed_), asiox::Stops(ctx), ctx.deadline());
        if (!st) {
            co_return ctx.isDone() ? ctx.err() : make_error_code(asiox::Error::ioTimeout);
        }
    }
    ++active_;
    reused = false;
    auto conn = co_await dial_(ctx, "tcp", dialAddress_);
    if (!conn) {
        --active_;
        freed_.notifyAll();
        co_return ctx.isDone() ? ctx.err() : conn.error();
    }
    co_return std::move(*conn);
}

void limitAnswerParser(http::response_parser<http::string_body>& p) {
    p.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    p.body_limit(wireLimit);
}

asio::awaitable<boost::system::result<HttpAnswer>> HttpClient::once(
    asiox::Context ctx, http::request<http::string_body>& req, bool allowReuse, bool& retryable,
    std::string& storage) {
    retryable = false;
    bool reused = false;
    auto acquired = co_await acquire(ctx, allowReuse, reused);
    if (!acquired) {
        co_return acquired.error();
    }
    std::unique_ptr<asiox::ByteStream> conn = std::move(*acquired);
    asiox::ByteStream* raw = conn.get();
    // The context's end, its deadline included, closes the connection: that bounds every
    // read and write of the exchange. A deadline on the connection itself would bound them
    // once more, at the price of racing each of the answer's reads against a timer.
    asiox::Registration closeOnEnd = ctx.afterCancel([raw] { raw->close(); });

    HttpAnswer answer;
    answer.newConnection = !reused;
    if (!reused) {
        // Only a new connection's address is looked at, and asking costs a system call.
        answer.localAddress = conn->localAddress();
    }

    auto [wec, wn] = co_await http::async_write(*conn, req, use_nothrow);
    (void)wn;
    error_code ec = wec;
    boost::beast::flat_buffer buf;
    // The parser reads as much as the buffer holds: without room it would read a segment of
    // a few hundred KiB in pieces of 512 bytes.
    buf.reserve(readChunk);
    http::response_parser<http::string_body> parser;
    limitAnswerParser(parser);
    if (!ec) {
        auto [rec, rn] = co_await http::async_read_header(*conn, buf, parser, use_nothrow);
        (void)rn;
        ec = rec;
    }
    bool direct = false;
    if (!ec && !parser.is_done() && !parser.chunked() && parser.content_length()) {
        // A body of known length goes from the connection straight into its final place:
        // no copy through the read buffer, and memory that earlier answers already had.
        const std::uint64_t length = *parser.content_length();
        if (length > wireLimit) {
            ec = http::error::body_limit;
        } else {
            ec = co_await readBody(*conn, buf, static_cast<std::size_t>(length), storage);
            direct = true;
        }
    } else if (!ec && !parser.is_done()) {
        auto [rec, rn] = co_await http::async_read(*conn, buf, parser, use_nothrow);
        (void)rn;
        ec = rec;
    }
    closeOnEnd.withdraw();
    if (ec) {
        retryable = reused && !parser.got_some() && staleConnection(ec);
        release(std::move(conn), false);
        if (ctx.isDone()) {
            co_return ctx.err();
        }
        if (ec == http::error::body_limit) {
            co_return make_error_code(Error::responseAuthError);
        }
        co_return ec;
    }
    auto res = parser.release();
    const bool keep = res.keep_alive() && buf.size() == 0 && !ctx.isDone();
    release(std::move(conn), keep);
    answer.status = static_cast<int>(res.result_int());
    if (direct || res.body().empty()) {
        // An empty body keeps the storage's memory too, for the next answer.
        answer.body = std::move(storage);
        answer.body.resize(direct ? answer.body.size() : 0);
    } else {
        answer.body = std::move(res.body());
    }
    answer.authorization = std::string(res[headerAuth]);
    co_return answer;
}

asio::awaitable<boost::system::result<HttpAnswer>> HttpClient::roundTrip(
    asiox::Context ctx, http::request<http::string_body>& req, std::string storage) {
    bool retryable = false;
    auto first = co_await once(ctx, req, true, retryable, storage);
    if (first || !retryable) {
        co_return first;
    }
    auto second = co_await once(ctx, req, false, retryable, storage);
    co_return second;
}

}  // namespace vantu::video
