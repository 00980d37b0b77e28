/*
 * Implements the loopback plumbing for the frontend tests: a dialer that records its requests, a
 * frontend running in the background, and raw client I/O. A test connects to a `Served` endpoint,
 * exchanges bytes through the helpers, then awaits `stop()`. Failures inside the coroutines are
 * reported with EXPECT macros, since the ASSERT ones use a plain `return`, which a coroutine can't
 * contain.
 */
#include "proxy_harness.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace vantu::socks::testing {

asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> LoopbackDialer::Open(
    const asiox::Context& /*ctx*/, const proto::Addr& addr) {
    // Recorded before the target check, so refused calls are counted too. The address isn't used
    // for connecting; every stream goes to `target`.
    asked.push_back(addr);
    using Result = boost::system::result<std::unique_ptr<asiox::ByteStream>>;
    if (!target) {
        co_return Result(boost::system::error_code(asio::error::connection_refused));
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(*target, asiox::use_nothrow);
    if (ec) {
        co_return Result(ec);
    }
    s.set_option(tcp::no_delay(true), ec);
    std::unique_ptr<asiox::ByteStream> stream = std::make_unique<asiox::TcpStream>(std::move(s));
    co_return Result(std::move(stream));
}

Served::Served(const asio::any_io_executor& ex, Frontend& f, Kind kind)
    : ctx_(asiox::Context::background(ex).withCancel()),
      ln_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      tasks_(ex) {
    // The task uses `f` after the constructor returns, so the frontend must outlive the serving
    // task.
    tasks_.spawn(kind == socks5 ? f.ServeSOCKS5(ctx_, ln_) : f.ServeHTTP(ctx_, ln_));
}

asio::awaitable<void> Served::stop() {
    // Cancellation has to come first, because the serving task runs until its context ends and the
    // wait would otherwise not return.
    ctx_.cancel();
    co_await tasks_.wait();
}

asio::awaitable<tcp::socket> connectTo(tcp::endpoint ep) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(ep, asiox::use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    co_return s;
}

asio::awaitable<void> writeString(tcp::socket& s, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asiox::use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
}

asio::awaitable<std::string> readN(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    // Completes when the buffer is full or the connection ends; `got` then trims the zero padding
    // off a short read.
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asiox::use_nothrow);
    out.resize(got);
    co_return out;
}

asio::awaitable<std::string> readToEnd(tcp::socket& s, std::size_t limit) {
    std::string out;
    std::array<char, 4096> buf{};
    while (out.size() < limit) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asiox::use_nothrow);
        // Appended before `ec` is examined. End of stream and a reset both just end the loop, so
        // callers can't tell them apart.
        out.append(buf.data(), n);
        if (ec) {
            break;
        }
    }
    co_return out;
}

std::string connectRequest(const tcp::endpoint& ep) {
    const auto ip = ep.address().to_v4().to_bytes();
    // The port goes in network byte order: 443 becomes 1, 187. `to_v4()` throws for an IPv6
    // endpoint.
    return bytes({5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], ep.port() >> 8, ep.port() & 0xFF});
}

std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int v : b) {
        // Built byte by byte so that zeros are kept; a C string literal would end at the first
        // one.
        out.push_back(static_cast<char>(v));
    }
    return out;
}

}  // namespace vantu::socks::testing
