/*
 * Opens a TCP connection to a host:port address. The host is parsed as an IP literal or looked up,
 * and the resulting addresses are tried in order until one connects. Lookup and connects run under
 * one derived context, and when that ends, dialStopError picks the error to report.
 */
#include "asiox/errors.hpp"
#include "asiox/lookup.hpp"
#include "asiox/tcp_stream.hpp"
#include "textx/host_port.hpp"
#include "transport/transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

namespace vantu::transport {
namespace {

using asio::ip::tcp;

// A dial that runs out of time, by its own limit or by the context's deadline, fails with
// "i/o timeout"; a cancelled context gives its own error.
error_code dialStopError(const asiox::Context& dialCtx) {
    const error_code ec = dialCtx.err();
    if (!ec) {
        // Keeps a stop without a recorded context error from being returned as a success code.
        return asio::error::operation_aborted;
    }
    return ec == asiox::Error::deadlineExceeded ? error_code(asiox::Error::ioTimeout) : ec;
}

}  // namespace

asio::awaitable<ConnResult> dialTCP(asiox::Context ctx, std::string network, std::string address,
                                    asiox::Clock::duration timeout) {
    (void)network;  // only "tcp" is ever dialled
    const auto hp = textx::splitHostPortNumber(address);
    if (!hp || hp->host.empty()) {
        co_return Error::errBadAddress;
    }
    const std::uint16_t port = hp->port;
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    // The limit is shared: if it is 8 seconds and the lookup takes 3, all the connects together
    // have 5.
    const asiox::Context dialCtx = ctx.withTimeout(timeout);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    const std::string host(hp->host);
    asiox::Addresses addresses;
    error_code parseErr;
    const auto ip = asio::ip::make_address(host, parseErr);
    if (!parseErr) {
        addresses.push_back(ip);
    } else {
        auto found = co_await asiox::lookupHost(host, asiox::Stops(dialCtx));
        if (!found) {
            co_return dialCtx.isDone() ? dialStopError(dialCtx) : found.error();
        }
        addresses = std::move(*found);
    }

    // Stands when the lookup succeeds with no addresses; otherwise the caller gets the error of
    // the last address tried.
    error_code last = Error::errNoAddress;
    for (const auto& a : addresses) {
        using namespace asio::experimental::awaitable_operators;
        // Each address gets a fresh socket, and leaving the iteration closes one that failed.
        tcp::socket sock(ex);
        auto connect = sock.async_connect(tcp::endpoint(a, port), asiox::use_nothrow);
        // A refused connect completes with an error code instead of throwing, so it wins the race
        // and the loop moves on. An exception would leave the operator waiting for the context to
        // end.
        auto r = co_await (std::move(connect) || dialCtx.done());
        if (r.index() == 1) {
            co_return dialStopError(dialCtx);
        }
        const error_code ec = std::get<0>(std::get<0>(r));
        if (!ec) {
            // The connection works without this option, so failing to set it does not fail the
            // dial.
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            co_return std::make_unique<asiox::TcpStream>(std::move(sock));
        }
        last = ec;
    }
    co_return last;
}

DialFunc TCPDialer(asiox::Clock::duration timeout) {
    // dialTCP takes its arguments by value, so the coroutine owns copies and these references need
    // to last only for the call.
    return
        [timeout](const asiox::Context& ctx, const std::string& network,
                  const std::string& address) { return dialTCP(ctx, network, address, timeout); };
}

}  // namespace vantu::transport
