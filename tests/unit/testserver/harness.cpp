#include "harness.hpp"

#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "asiox/wait.hpp"
#include "textx/big_endian.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>

namespace vantu::testserver::testing {

using asio::ip::tcp;
using asiox::use_nothrow;

std::vector<std::uint8_t> TestPSK() {
    std::vector<std::uint8_t> psk(32);
    for (std::size_t i = 0; i < psk.size(); ++i) {
        psk[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return psk;
}

SessionID NewSession() {
    SessionID sid{};
    RAND_bytes(sid.data(), static_cast<int>(sid.size()));
    return sid;
}

Config BaseConfig() {
    Config cfg;
    cfg.psk = TestPSK();
    cfg.durations.handshake = std::chrono::seconds(3);
    cfg.durations.legAnnounce = std::chrono::seconds(3);
    cfg.durations.pairWait = std::chrono::seconds(3);
    cfg.durations.targetConnect = std::chrono::seconds(3);
    return cfg;
}

asio::awaitable<result<std::unique_ptr<TestClient>>> Connect(Server& server, bool downFirst) {
    co_return co_await TestClient::dial(server.localEndpoint(), TestPSK(), NewSession(), downFirst);
}

asio::awaitable<bool> WaitObserved(Observations& obs, std::function<bool()> pred) {
    const auto deadline = asiox::Clock::now() + std::chrono::seconds(4);
    auto ready = [&pred] { return pred(); };
    const asiox::WaitStatus st =
        co_await asiox::waitUntil(ready, asiox::Sources(&obs.changed), asiox::Stops(), deadline);
    co_return static_cast<bool>(st);
}

asio::awaitable<std::uint64_t> DrainLeg(asiox::ByteStream& leg) {
    std::vector<std::uint8_t> buf(4096);
    std::uint64_t total = 0;
    for (int i = 0; i < 1000; ++i) {
        auto [ec, n] = co_await leg.async_read_some(asio::buffer(buf), use_nothrow);
        total += n;
        if (ec) {
            break;
        }
    }
    co_return total;
}

asio::awaitable<Setup> Connected(Config cfg, std::uint32_t clientCaps) {
    auto ex = co_await asio::this_coro::executor;
    Setup s;
    s.server = Server::create(ex, std::move(cfg)).value();
    s.server->start();
    auto client = co_await Connect(*s.server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        const error_code ec = co_await (*client)->handshake(clientCaps);
        EXPECT_FALSE(ec) << ec.message();
        if (!ec) {
            s.client = std::move(*client);
        }
    }
    co_return s;
}

std::vector<std::uint8_t> LoopbackSYN(std::uint16_t port) {
    std::vector<std::uint8_t> out = {proto::AddrIPv4, 127, 0, 0, 1};
    textx::appendBE16(out, port);
    return out;
}

std::uint8_t PatternByte(std::uint64_t i) {
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

struct Target::State {
    explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}
    tcp::acceptor acceptor;
    TargetMode mode = TargetMode::Echo;
    std::uint64_t sourceBytes = 0;
    std::vector<std::weak_ptr<asiox::TcpStream>> conns;
    std::uint64_t received = 0;
    int accepted = 0;
    int closed = 0;
    bool stopped = false;
    asiox::Notifier changed;
};

namespace {

asio::awaitable<void> serveConnection(std::shared_ptr<Target::State> st,
                                      std::shared_ptr<asiox::TcpStream> conn) {
    std::vector<std::uint8_t> buf(65536);
    if (st->mode == TargetMode::Source) {
        std::uint64_t sent = 0;
        while (sent < st->sourceBytes) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(buf.size(), st->sourceBytes - sent));
            for (std::size_t i = 0; i < n; ++i) {
                buf[i] = PatternByte(sent + i);
            }
            auto [ec, w] = co_await asiox::writeAll(
                *conn, asiox::ConstBuffers::of(asio::buffer(buf.data(), n)));
            sent += w;
            if (ec) {
                break;
            }
        }
        conn->shutdownSend();
    }
    for (;;) {
        auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), use_nothrow);
        st->received += n;
        st->changed.notifyAll();
        if (n > 0 && st->mode == TargetMode::Echo) {
            auto [wec, w] = co_await asiox::writeAll(
                *conn, asiox::ConstBuffers::of(asio::buffer(buf.data(), n)));
            if (wec) {
                break;
            }
        }
        if (ec) {
            break;
        }
    }
    if (st->mode == TargetMode::Echo) {
        conn->shutdownSend();
    }
    conn->close();
    ++st->closed;
    st->changed.notifyAll();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Target::State> st) {
    while (!st->stopped) {
        auto [ec, sock] = co_await st->acceptor.async_accept(use_nothrow);
        if (ec) {
            co_return;
        }
        auto conn = std::make_shared<asiox::TcpStream>(std::move(sock));
        st->conns.push_back(conn);
        ++st->accepted;
        st->changed.notifyAll();
        asio::co_spawn(st->acceptor.get_executor(), serveConnection(st, conn), asiox::Rethrow{});
    }
}

}  // namespace

Target::Target(const asio::any_io_executor& ex, TargetMode mode, std::uint64_t sourceBytes)
    : state_(std::make_shared<State>(ex)) {
    state_->mode = mode;
    state_->sourceBytes = sourceBytes;
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    asio::co_spawn(ex, acceptLoop(state_), asiox::Rethrow{});
}

Target::~Target() {
    close();
}

std::uint16_t Target::port() const {
    return state_->acceptor.local_endpoint().port();
}

void Target::close() {
    state_->stopped = true;
    error_code ignored;
    state_->acceptor.close(ignored);
    for (auto& weak : state_->conns) {
        if (auto c = weak.lock()) {
            c->close();
        }
    }
}

std::uint64_t Target::received() const {
    return state_->received;
}
int Target::accepted() const {
    return state_->accepted;
}
int Target::closedConnections() const {
    return state_->closed;
}
asiox::Notifier& Target::changed() {
    return state_->changed;
}

}  // namespace vantu::testserver::testing
