// The SOCKS5 UDP relay: one UDP socket on the loopback address the client reached, relaying
// between it and one datagram association of the tunnel for as long as the client's control
// connection stays open and silent.
#include "socks/udp.hpp"

#include "asiox/errors.hpp"
#include "asiox/task_group.hpp"
#include "asiox/tcp_stream.hpp"
#include "mux/datagram.hpp"
#include "mux/errors.hpp"
#include "mux/ip_addr.hpp"
#include "socks/detail/conversation.hpp"
#include "socks/socks.hpp"
#include "socks/socks5_parse.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <vector>

namespace vantu::socks {
namespace {

using asio::ip::udp;
using asiox::use_nothrow;

// One association, owned by the control connection's handler; its two side tasks are
// awaited before it goes.
struct Relay {
    asiox::Context child;
    asio::ip::address peerIP;
    /// The client's UDP port; 0 until the request or the first valid datagram names it.
    std::uint16_t peerPort = 0;
    std::unique_ptr<mux::DatagramConn> link;
    udp::socket socket;
    /// Set while a datagram for the client waits for room in the socket: later ones queue
    /// behind it.
    bool blocked = false;
    /// The datagram being sent to the client, header and payload.
    std::vector<std::uint8_t> out;
};

asio::awaitable<void> refuse(asiox::ByteStream& conn, std::uint8_t rep) {
    const auto reply = socksReply(rep);
    co_await detail::writeBytes(conn, asio::buffer(reply));
}

// Any byte, the end or an error on the control connection ends the association.
asio::awaitable<void> watchControl(asiox::BufferedReader& reader, asiox::Context child) {
    if (reader.buffered().empty()) {
        co_await reader.fill();
    }
    child.cancel();
}

// Client to tunnel, until the socket is closed.
asio::awaitable<void> upstream(Relay& r) {
    std::vector<std::uint8_t> buf(udpReceiveBuffer);
    udp::endpoint sender;
    for (;;) {
        // One receive per datagram; the event loop tries the socket before it waits.
        auto [ec, n] = co_await r.socket.async_receive_from(asio::buffer(buf), sender, use_nothrow);
        if (ec == asio::error::operation_aborted || !r.socket.is_open()) {
            co_return;
        }
        if (ec) {
            if (!r.socket.is_open() || r.child.isDone()) {
                co_return;
            }
            continue;  // for example an ICMP error of an earlier send
        }
        if (mux::Unmapped(sender.address()) != r.peerIP) {
            continue;
        }
        const UDPRequest req = parseUDPDatagram(std::span<const std::uint8_t>(buf.data(), n));
        if (req.check != UDPCheck::ok) {
            continue;
        }
        // The first valid datagram fixes the client's port when the request did not name it.
        if (r.peerPort == 0) {
            r.peerPort = sender.port();
        }
        if (sender.port() != r.peerPort) {
            continue;
        }
        if (r.link->WriteDatagram(req.dst, req.payload) && r.link->Context().isDone()) {
            co_return;
        }
    }
}

// Puts the client's datagram from `from` into `r.out`; false when there is nobody to send it
// to yet (the client has not shown its port) or it cannot be sent.
bool prepareForClient(Relay& r, const proto::Addr& from, std::span<const std::uint8_t> data) {
    if (r.peerPort == 0 || !r.socket.is_open()) {
        return false;
    }
    r.out.clear();
    if (appendUDPHeader(r.out, from)) {
        return false;
    }
    r.out.insert(r.out.end(), data.begin(), data.end());
    return true;
}

// Sends `r.out` to the client, waiting at most the send limit for room.
asio::awaitable<void> sendToClient(Relay& r) {
    using namespace asio::experimental::awaitable_operators;
    const udp::endpoint to(r.peerIP, r.peerPort);
    for (int attempt = 0; attempt < 2; ++attempt) {
        error_code ec;
        r.socket.send_to(asio::buffer(r.out), to, 0, ec);
        if (ec != asio::error::would_block || attempt == 1) {
            co_return;  // sent, or lost
        }
        asio::steady_timer limit(r.socket.get_executor(), udpSendTimeout);
        r.blocked = true;
        auto woke = co_await (r.socket.async_wait(udp::socket::wait_write, use_nothrow) ||
                              limit.async_wait(use_nothrow));
        r.blocked = false;
        if (woke.index() == 1 || std::get<0>(std::get<0>(woke))) {
            co_return;
        }
    }
}

// A datagram from the tunnel as it arrives: sent at once, or left to `downstream` when the
// socket has no room.
bool sendNow(Relay& r, const proto::Addr& from, std::span<const std::uint8_t> data) {
    if (r.blocked) {
        return false;  // behind the one waiting for room
    }
    if (!prepareForClient(r, from, data)) {
        return true;  // dropped, as `downstream` would
    }
    error_code ec;
    r.socket.send_to(asio::buffer(r.out), udp::endpoint(r.peerIP, r.peerPort), 0, ec);
    return ec != asio::error::would_block;  // sent, or lost
}

// Tunnel to client, until the association fails or ends: the datagrams `sendNow` left.
asio::awaitable<void> downstream(Relay& r) {
    for (;;) {
        auto d = co_await r.link->ReadDatagram(r.child);
        if (!d) {
            r.child.cancel();
            co_return;
        }
        if (prepareForClient(r, d->addr, d->payload)) {
            co_await sendToClient(r);
        }
    }
}

// The reply that names the relay's socket: 05 00 00, the address, the port.
std::vector<std::uint8_t> boundReply(const udp::endpoint& bound) {
    std::vector<std::uint8_t> reply = {socksVersion, repSucceeded, 0x00};
    const proto::Addr a = mux::ToAddr(bound);
    if (a.AppendSYN(reply)) {
        return {};
    }
    return reply;
}

// Steps of the association after the request was admitted; returns when it is over. What
// it opened is closed by the caller.
asio::awaitable<void> relay(Relay& r, mux::DatagramDialer& dialer, asiox::ByteStream& control,
                            const asio::ip::address& local, std::uint16_t requestedPort,
                            asiox::TaskGroup& workers) {
    auto link = co_await dialer.OpenDatagrams(r.child);
    if (!link) {
        const bool unsupported = link.error() == mux::Error::ErrUDPUnsupported;
        const std::uint8_t rep = unsupported ? repCommandNotSupported : repFailure;
        co_await refuse(control, rep);
        co_return;
    }
    r.link = std::move(*link);

    error_code ec;
    const udp::endpoint bindTo(local, 0);
    if (r.socket.open(bindTo.protocol(), ec) || r.socket.bind(bindTo, ec) ||
        r.socket.non_blocking(true, ec)) {
        co_await refuse(control, repFailure);
        co_return;
    }
    const udp::endpoint bound = r.socket.local_endpoint(ec);
    const std::vector<std::uint8_t> reply = ec ? std::vector<std::uint8_t>{} : boundReply(bound);
    if (reply.empty()) {
        co_return;
    }
    const bool sent = co_await detail::writeBytes(control, asio::buffer(reply));
    if (!sent) {
        co_return;
    }
    r.peerPort = requestedPort;
    r.out.reserve(udpReceiveBuffer);
    r.link->SetReceiver([&r](const proto::Addr& from, std::span<const std::uint8_t> data) {
        return sendNow(r, from, data);
    });
    workers.spawn(downstream(r));
    co_await upstream(r);
}

}  // namespace

asio::awaitable<void> detail::associateUDP(const Frontend& f, asiox::Context ctx,
                                           std::shared_ptr<asiox::ByteStream> control,
                                           asiox::BufferedReader& reader, proto::Addr requested) {
    // Only clients on this machine are served, and only through a dialer that can open
    // datagram associations.
    auto* dialer = dynamic_cast<mux::DatagramDialer*>(f.Dialer);
    auto* tcp = dynamic_cast<asiox::TcpStream*>(control.get());
    error_code lec;
    error_code rec;
    asio::ip::tcp::endpoint local;
    asio::ip::tcp::endpoint remote;
    if (tcp != nullptr) {
        local = tcp->socket().local_endpoint(lec);
        remote = tcp->socket().remote_endpoint(rec);
    }
    if (dialer == nullptr || tcp == nullptr || lec || rec || !mux::IsLoopback(local.address()) ||
        !mux::IsLoopback(remote.address())) {
        co_await refuse(*control, repCommandNotSupported);
        co_return;
    }
    const asio::ip::address peerIP = mux::Unmapped(remote.address());
    if (!matchesUDPRequest(requested, peerIP)) {
        co_await refuse(*control, repFailure);
        co_return;
    }

    // From here on the end of the association, whatever brings it, cancels `child`, closes
    // the control connection and waits for the side tasks.
    auto ex = co_await asio::this_coro::executor;
    Relay r{ctx.withCancel(), peerIP, 0, nullptr, udp::socket(ex), false, {}};
    asiox::TaskGroup workers(ex);
    workers.spawn(watchControl(reader, r.child));
    // Ending the association closes the socket, which ends the receive loop.
    auto socketCloser = r.child.afterCancel([&r] {
        error_code ignored;
        r.socket.close(ignored);
    });
    co_await relay(r, *dialer, *control, mux::Unmapped(local.address()), requested.Port, workers);

    socketCloser.withdraw();
    error_code ignored;
    r.socket.close(ignored);
    if (r.link) {
        r.link->Close();
    }
    r.child.cancel();
    control->close();
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await workers.wait();
}

}  // namespace vantu::socks
