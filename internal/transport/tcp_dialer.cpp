#include "asiox/errors.hpp"
#include "asiox/event.hpp"
#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "asiox/wait.hpp"
#include "transport/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <vector>

namespace vantu::transport {
namespace {

using asio::ip::tcp;

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port" or "[v6]:port", with a numeric port.
bool splitHostPort(std::string_view address, HostPort& out) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return false;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        value > 65535) {
        return false;
    }
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    return true;
}

// Name resolution cannot be cancelled: it runs in its own task, which owns this state, and
// the dialler only stops waiting for it.
struct ResolveState {
    explicit ResolveState(const asio::any_io_executor& ex) : resolver(ex) {}
    tcp::resolver resolver;
    asiox::Event done;
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
};

asio::awaitable<void> resolveTask(std::shared_ptr<ResolveState> s, std::string host,
                                  std::string port) {
    auto [ec, results] = co_await s->resolver.async_resolve(host, port, asiox::use_nothrow);
    s->ec = ec;
    for (const auto& r : results) {
        s->endpoints.push_back(r.endpoint());
    }
    s->done.set();
}

error_code stopReason(const asiox::WaitStatus& st, const asiox::Context& ctx) {
    switch (st.kind) {
        case asiox::WaitStatus::ok:
            return {};
        case asiox::WaitStatus::stopped:
            return ctx.err();
        case asiox::WaitStatus::timedOut:
            return asiox::Error::ioTimeout;
        case asiox::WaitStatus::cancelled:
            break;
    }
    return asio::error::operation_aborted;
}

// Returns when the context ends or the deadline passes.
asio::awaitable<error_code> waitStop(asiox::Context ctx, asiox::TimePoint deadline) {
    auto never = [] { return false; };
    const asiox::Stops stops(ctx);
    const asiox::WaitStatus st =
        co_await asiox::waitUntil(never, asiox::Sources(), stops, deadline);
    co_return stopReason(st, ctx);
}

}  // namespace

asio::awaitable<StreamResult> dialTCP(asiox::Context ctx, std::string network, std::string address,
                                      asiox::Clock::duration timeout) {
    (void)network;  // only "tcp" is ever dialled
    HostPort hp;
    if (!splitHostPort(address, hp)) {
        co_return Error::errBadAddress;
    }
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    asiox::TimePoint deadline = asiox::Clock::now() + timeout;
    if (ctx.deadline() != asiox::noDeadline && ctx.deadline() < deadline) {
        deadline = ctx.deadline();
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    std::vector<tcp::endpoint> endpoints;
    error_code parseErr;
    const auto ip = asio::ip::make_address(hp.host, parseErr);
    if (!parseErr) {
        endpoints.emplace_back(ip, hp.port);
    } else {
        auto state = std::make_shared<ResolveState>(ex);
        // The lookup reports its errors as values; an exception out of it is a programming error.
        asio::co_spawn(ex, resolveTask(state, hp.host, std::to_string(hp.port)), asiox::Rethrow());
        auto ready = [&state] { return state->done.isSet(); };
        const asiox::Sources sources(&state->done.notifier());
        const asiox::Stops stops(ctx);
        const asiox::WaitStatus st = co_await asiox::waitUntil(ready, sources, stops, deadline);
        if (!st) {
            co_return stopReason(st, ctx);
        }
        if (state->ec) {
            co_return state->ec;
        }
        endpoints = state->endpoints;
    }

    error_code last = Error::errNoAddress;
    for (const auto& ep : endpoints) {
        using namespace asio::experimental::awaitable_operators;
        tcp::socket sock(ex);
        auto connect = sock.async_connect(ep, asiox::use_nothrow);
        auto stop = waitStop(ctx, deadline);
        auto r = co_await (std::move(connect) || std::move(stop));
        if (r.index() == 1) {
            co_return std::get<1>(r);
        }
        const error_code ec = std::get<0>(std::get<0>(r));
        if (!ec) {
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            co_return std::make_unique<asiox::TcpStream>(std::move(sock));
        }
        last = ec;
    }
    co_return last;
}

DialFunc TCPDialer(asiox::Clock::duration timeout) {
    return
        [timeout](const asiox::Context& ctx, const std::string& network,
                  const std::string& address) { return dialTCP(ctx, network, address, timeout); };
}

}  // namespace vantu::transport
