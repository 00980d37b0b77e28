/*
 * Runs a small HTTP origin on loopback for the proxy tests and records what reaches it. The
 * constructor starts an accept loop, which spawns one coroutine per connection into the same task
 * group. Each connection coroutine reads requests in turn, appends a record to the shared `seen`
 * list, and picks a canned answer by request path. The coroutines hold a raw pointer to the
 * server, so `stop()` has to be awaited before the object goes away.
 */
#include "origin_server.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <sstream>

namespace vantu::socks::testing {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;

// Takes `text` by reference, which is sound because callers await it in the same full expression,
// so a temporary string lives until the write ends. Errors come back as false rather than as
// exceptions.
asio::awaitable<bool> writeAllText(tcp::socket& s, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), asiox::use_nothrow);
    co_return !ec;
}

}  // namespace

// Port 0 lets the system pick a free port; `endpoint_` then keeps the actual one, readable even
// after the listener is closed.
OriginServer::OriginServer(const asio::any_io_executor& ex)
    : ln_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      endpoint_(ln_.local_endpoint()),
      tasks_(ex) {
    tasks_.spawn(acceptLoop(this));
}

// Closing the listener and the open sockets makes pending operations complete with an error, which
// is how the loops learn to finish. Waiting before closing could hang on an idle client.
asio::awaitable<void> OriginServer::stop() {
    error_code ignored;
    ln_.close(ignored);
    for (auto* s : open_) {
        s->close(ignored);
    }
    co_await tasks_.wait();
}

asio::awaitable<void> OriginServer::acceptLoop(OriginServer* self) {
    // After 1000 accepted connections the loop ends and no more are taken.
    for (int i = 0; i < 1000; ++i) {
        auto [ec, s] = co_await self->ln_.async_accept(asiox::use_nothrow);
        if (ec) {
            co_return;
        }
        ++self->connections;
        self->tasks_.spawn(serveConn(self, std::move(s)));
    }
}

asio::awaitable<void> OriginServer::serveConn(OriginServer* self, tcp::socket s) {
    // `s` lives in the coroutine frame, so its address stays valid until the erase at the end of
    // this function.
    self->open_.push_back(&s);
    // Declared outside the loop because a read may take in bytes of the next request, which the
    // following round must find here.
    boost::beast::flat_buffer buf;
    std::vector<char> chunk(65536);
    for (int round = 0; round < 100; ++round) {
        http::request_parser<http::buffer_body> p;
        // Lifts Beast's default limit on request bodies, so large uploads are read to their end.
        p.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(s, buf, p, asiox::use_nothrow);
        if (ec) {
            break;
        }
        Seen seen;
        std::ostringstream header;
        header << p.get().base();
        seen.header = header.str();
        bool failed = false;
        while (!p.is_done()) {
            p.get().body().data = chunk.data();
            p.get().body().size = chunk.size();
            auto [rec, rn] = co_await http::async_read(s, buf, p, asiox::use_nothrow);
            // `need_buffer` only says that `chunk` is full while the body goes on; the next pass
            // offers the buffer again.
            if (rec && rec != http::error::need_buffer) {
                failed = true;
                break;
            }
            // Beast leaves the unused space in `size`: if 65000 of 65536 remain, 536 bytes
            // arrived.
            const std::size_t got = chunk.size() - p.get().body().size;
            for (std::size_t i = 0; i < got && seen.bodyMatchesPattern; ++i) {
                // The pattern is indexed by offset in the whole body, not in the chunk, so lost or
                // repeated bytes can show up across reads. One mismatch leaves the flag false for
                // good.
                seen.bodyMatchesPattern = chunk[i] == patternByte(seen.bodyBytes + i);
            }
            seen.bodyBytes += got;
        }
        std::string target(p.get().target());
        // Drops the query: "/download/5?x" becomes "/download/5". Without a '?', `find` gives npos
        // and the whole target stays.
        target = target.substr(0, target.find('?'));
        const bool keepAlive = p.keep_alive();
        // Recorded before the failure check, so a request cut off in its body is still visible to
        // the test.
        self->seen.push_back(seen);
        if (failed) {
            break;
        }

        bool ok = true;
        bool closeAfter = !keepAlive;
        if (target == "/hello") {
            ok = co_await writeAllText(
                s,
                "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nX-Origin: yes\r\n\r\nhello from origin");
        } else if (target == "/nolength") {
            ok = co_await writeAllText(s, "HTTP/1.1 200 OK\r\n\r\nuntil the end");
            // With neither a length nor chunking, only closing the connection marks the end of the
            // body.
            closeAfter = true;
        } else if (target == "/chunked") {
            ok = co_await writeAllText(s,
                                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "5\r\nhello\r\n7\r\n chunks\r\n0\r\n\r\n");
        } else if (target == "/upgrade") {
            ok = co_await writeAllText(s,
                                       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                       "Upgrade: test\r\n\r\n");
        } else if (target.rfind("/download/", 0) == 0) {
            const std::uint64_t total = std::stoull(target.substr(10));
            ok = co_await writeAllText(
                s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
            // Sends the pattern in pieces of at most 65536 bytes: a total of 150000 goes out as
            // 65536, 65536 and 18928. A failed write clears `ok` and ends the loop.
            for (std::uint64_t off = 0; ok && off < total;) {
                const std::size_t len =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - off));
                for (std::size_t i = 0; i < len; ++i) {
                    chunk[i] = patternByte(off + i);
                }
                auto [wec, wn] = co_await asio::async_write(s, asio::buffer(chunk.data(), len),
                                                            asiox::use_nothrow);
                ok = !wec;
                off += len;
            }
        } else if (target == "/stall") {
            // Promises 1000000 bytes but sends three, leaving the response unfinished. The reads
            // below then hold the connection until one fails, as when the peer closes, or 100 have
            // succeeded; only then is `stallEnded` set.
            ok = co_await writeAllText(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nxyz");
            std::array<char, 64> sink{};
            for (int i = 0; i < 100; ++i) {
                auto [rec, rn] = co_await s.async_read_some(asio::buffer(sink), asiox::use_nothrow);
                if (rec) {
                    break;
                }
            }
            self->stallEnded = true;
            break;
        } else {
            // Echoes the byte count so the client can check its upload: five bytes give "got 5
            // bytes", with Content-Length 11.
            const std::string body = "got " + std::to_string(seen.bodyBytes) + " bytes";
            ok = co_await writeAllText(s, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        if (!ok || closeAfter) {
            break;
        }
    }
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    std::erase(self->open_, &s);
}

}  // namespace vantu::socks::testing
