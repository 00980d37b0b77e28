#include "socks/socks.hpp"

#include "asiox/heap.hpp"
#include "asiox/lookup.hpp"
#include "asiox/sleep.hpp"
#include "asiox/task_group.hpp"
#include "asiox/tcp_stream.hpp"
#include "diag/diag.hpp"
#include "socks/detail/conversation.hpp"
#include "socks/errors.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vantu::socks {
namespace {

using asio::ip::tcp;

// Connections open at once from which, once three quarters of them have ended, the freed
// memory is worth giving back (a few MiB).
constexpr std::size_t burstConnections = 128;

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Opens a listener on "host:port"; an empty host listens on every address. Errors say which
// step failed on which address.
asio::awaitable<boost::system::result<std::unique_ptr<tcp::acceptor>, asiox::DetailedError>>
listenOn(const std::string& address) {
    const std::string what = "listen tcp " + address + ": ";
    auto fail = [&what](const std::string& step, error_code ec) {
        return asiox::DetailedError{ec, what + step + ec.message()};
    };
    const auto split = textx::splitHostPortNumber(address);
    if (!split) {
        co_return fail("", split.error());
    }
    const std::string host(split->host);
    const std::uint16_t port = split->port;
    auto ex = co_await asio::this_coro::executor;
    tcp::endpoint endpoint;
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (host.empty()) {
        endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
    } else if (!ec) {
        endpoint = tcp::endpoint(ip, port);
    } else {
        const auto found = co_await asiox::lookupHost(host, asiox::Stops());
        if (!found) {
            co_return fail("lookup " + host + ": ", found.error());
        }
        if (found->empty()) {
            co_return fail("lookup " + host + ": ", asio::error::host_not_found);
        }
        endpoint = tcp::endpoint(found->front(), port);
    }

    auto ln = std::make_unique<tcp::acceptor>(ex);
    if (ln->open(endpoint.protocol(), ec)) {
        co_return fail("socket: ", ec);
    }
    ln->set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) {
        // Both address families on the unspecified address, like one listener per family.
        ln->set_option(asio::ip::v6_only(false), ec);
    }
    if (ln->bind(endpoint, ec)) {
        co_return fail("bind: ", ec);
    }
    if (ln->listen(asio::socket_base::max_listen_connections, ec)) {
        co_return fail("listen: ", ec);
    }
    co_return std::move(ln);
}

}  // namespace

bool Frontend::checkUserPass(std::string_view u, std::string_view p) const {
    if (!constantTimeEqual(u, Username)) {
        return false;
    }
    return constantTimeEqual(p, Password);
}

asio::awaitable<error_code> Frontend::ListenAndServe(asiox::Context ctx) {
    auto listeners = co_await Listen();
    if (!listeners) {
        co_return listeners.error().code;
    }
    co_await Serve(std::move(ctx), std::move(*listeners));
    co_return error_code{};
}

asio::awaitable<boost::system::result<Frontend::Listeners, asiox::DetailedError>>
Frontend::Listen() {
    if (Username.empty() != Password.empty()) {
        co_return asiox::detailed(Error::ErrCredentials);
    }
    Listeners out;
    if (!SOCKSAddr.empty()) {
        auto ln = co_await listenOn(SOCKSAddr);
        if (!ln) {
            co_return ln.error();
        }
        out.socks = std::move(*ln);
    }
    if (!HTTPAddr.empty()) {
        auto ln = co_await listenOn(HTTPAddr);
        if (!ln) {
            co_return ln.error();
        }
        out.http = std::move(*ln);
    }
    co_return std::move(out);
}

asio::awaitable<void> Frontend::Serve(asiox::Context ctx, Listeners listeners) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto loopsCtx = ctx.withCancel();
    asiox::TaskGroup loops(ex);
    if (listeners.socks) {
        loops.spawn(ServeSOCKS5(loopsCtx, *listeners.socks));
    }
    if (listeners.http) {
        loops.spawn(ServeHTTP(loopsCtx, *listeners.http));
    }
    // A loop that ends early does not end serving; only cancellation does.
    co_await ctx.done();
    loopsCtx.cancel();
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await loops.wait();
}

asio::awaitable<void> Frontend::ServeSOCKS5(asiox::Context ctx, tcp::acceptor& ln) {
    ConnHandler handle = [this](asiox::Context c, std::shared_ptr<asiox::ByteStream> conn) {
        return detail::handleSOCKS(*this, std::move(c), std::move(conn));
    };
    auto task = serve(std::move(ctx), ln, std::move(handle));
    co_await std::move(task);
}

asio::awaitable<void> Frontend::ServeHTTP(asiox::Context ctx, tcp::acceptor& ln) {
    ConnHandler handle = [this](asiox::Context c, std::shared_ptr<asiox::ByteStream> conn) {
        return detail::handleHTTP(*this, std::move(c), std::move(conn));
    };
    auto task = serve(std::move(ctx), ln, std::move(handle));
    co_await std::move(task);
}

asio::awaitable<void> Frontend::serve(asiox::Context ctx, tcp::acceptor& ln, ConnHandler handle) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto child = ctx.withCancel();
    // Ending the context closes the listener, so a waiting accept returns.
    auto lnCloser = child.afterCancel([&ln] {
        error_code ignored;
        ln.close(ignored);
    });
    asiox::TaskGroup handlers(ex);
    std::chrono::milliseconds pause = acceptRetryFirst;
    // The most handlers that ran at once since freed memory was last given back.
    std::size_t busiest = 0;
    for (;;) {
        auto [ec, socket] = co_await ln.async_accept(asiox::use_nothrow);
        if (child.isDone()) {
            break;
        }
        if (ec) {
            // Out of descriptors, a connection aborted before it was taken, and the like:
            // the listener itself is fine, so wait a little and go on.
            Logger.warn(
                "proxy_accept_failed",
                {{"reason", diag::Class(ec)}, {"error", ec.message()}, {"delay_ms", pause}});
            const error_code slept = co_await asiox::sleepFor(child, pause);
            if (slept) {
                break;
            }
            pause = std::min(2 * pause, acceptRetryLast);
            continue;
        }
        pause = acceptRetryFirst;
        // A burst of connections that has mostly ended left its memory freed in between what
        // is still in use, where the process would keep it: give it back before this
        // connection takes its own.
        const std::size_t running = handlers.size();
        if (busiest >= burstConnections && running <= busiest / 4) {
            asiox::returnFreedMemory();
            busiest = running;
        }
        // Small writes (handshake replies, interactive traffic) go out at once.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<asiox::TcpStream>(std::move(socket));
        // The handler closes the connection when it returns and when `child` ends.
        handlers.spawn(handle(child, std::move(conn)));
        busiest = std::max(busiest, handlers.size());
    }
    lnCloser.withdraw();
    child.cancel();
    // The handlers reference this frame's state: wait for every one, whatever happens.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await handlers.wait();
}

}  // namespace vantu::socks
