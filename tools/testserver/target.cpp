/*
 * Turns a requested stream target into a connected TCP socket. MapTarget can first rewrite a
 * domain target through the configured mappings; ConnectTarget then gathers the candidate
 * addresses, checks them against the loopback rule and dials them one after another. One absolute
 * deadline covers the lookup and all connects together.
 */
#include "testserver/target.hpp"

#include "asiox/errors.hpp"
#include "asiox/lookup.hpp"
#include "asiox/sleep.hpp"
#include "asiox/wait.hpp"
#include "mux/ip_addr.hpp"
#include "testserver/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <vector>

namespace vantu::testserver {
namespace {

using asio::ip::tcp;
using asiox::use_nothrow;

// The addresses to dial for `target`, or the reason not to dial.
asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> addressesOf(
    const proto::Addr& target, asiox::TimePoint deadline, asiox::Event& stop) {
    std::vector<asio::ip::address> out;
    if (const auto ip = mux::ToIP(target)) {
        out.push_back(*ip);
        co_return out;
    }
    if (target.Host == "localhost") {
        out.push_back(asio::ip::address_v4::loopback());
        out.push_back(asio::ip::address_v6::loopback());
        co_return out;
    }
    auto found = co_await asiox::lookupHost(target.Host, asiox::Stops(stop), deadline);
    if (!found) {
        const error_code ec = found.error();
        // A timeout passes through unchanged so the caller can tell it from a failed name; other
        // errors become either canceled or errResolve.
        if (ec == asiox::Error::ioTimeout) {
            co_return ec;
        }
        co_return asiox::isCancellation(ec) ? error_code(asiox::Error::canceled)
                                            : error_code(Error::errResolve);
    }
    if (found->empty()) {
        co_return Error::errResolve;
    }
    co_return std::move(*found);
}

}  // namespace

proto::Addr MapTarget(const std::vector<TargetMapping>& mappings, const proto::Addr& target) {
    if (target.Type != proto::AddrDomain) {
        return target;
    }
    // Both sides are normalized before comparing, and a mapping without a port matches whatever
    // port was asked for.
    const std::string host = proto::NormalizeHost(target.Host);
    for (const auto& m : mappings) {
        if (proto::NormalizeHost(m.host) != host || (m.port && *m.port != target.Port)) {
            continue;
        }
        // Without toPort the requested port is kept: a target on port 443 stays on 443 at the new
        // address.
        return mux::ToAddr(m.to, m.toPort.value_or(target.Port));
    }
    return target;
}

asio::awaitable<error_code> ConnectTarget(asiox::TcpStream& conn, const proto::Addr& target,
                                          bool allowNonLoopback, asiox::TimePoint deadline,
                                          asiox::Event& stop) {
    using namespace asio::experimental::awaitable_operators;
    auto addresses = co_await addressesOf(target, deadline, stop);
    if (!addresses) {
        co_return addresses.error();
    }
    if (!allowNonLoopback) {
        for (const auto& a : *addresses) {
            if (!mux::IsLoopback(a)) {
                co_return Error::errTargetNotAllowed;
            }
        }
    }
    error_code last = asio::error::host_unreachable;
    for (const auto& a : *addresses) {
        // Checked right before each connect: connecting a closed socket would open it again.
        if (stop.isSet()) {
            co_return asiox::Error::canceled;
        }
        auto& sock = conn.socket();
        // A failed attempt leaves the socket open with that address's family. Closing it lets
        // async_connect reopen it for the next one, as when ::1 follows 127.0.0.1.
        if (sock.is_open()) {
            error_code ignored;
            sock.close(ignored);
        }
        asio::steady_timer timer(conn.get_executor(), deadline);
        // Whichever finishes first cancels the other; index 1 means the timer won.
        auto connected = co_await (sock.async_connect(tcp::endpoint(a, target.Port), use_nothrow) ||
                                   timer.async_wait(use_nothrow));
        if (connected.index() == 1) {
            co_return asiox::Error::ioTimeout;
        }
        last = std::get<0>(std::get<0>(connected));
        if (!last) {
            co_return error_code{};
        }
    }
    co_return last;
}

}  // namespace vantu::testserver
