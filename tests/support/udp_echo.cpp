/*
 * Binds a UDP socket to a loopback port and runs one coroutine that counts each datagram and,
 * unless paused, returns it to its sender. The UDPEcho and the coroutine share one State, so the
 * coroutine can outlive the object: closing the socket completes the pending receive, and the
 * coroutine returns the next time the executor runs it.
 */
#include "support/udp_echo.hpp"

#include "asiox/sleep.hpp"

#include <boost/asio/co_spawn.hpp>

#include <vector>

namespace vantu::testing {

using asio::ip::udp;
using asiox::use_nothrow;

struct UDPEcho::State {
    explicit State(const asio::any_io_executor& ex) : socket(ex) {}
    udp::socket socket;
    std::uint64_t received = 0;
    bool paused = false;
    asiox::Notifier changed;
};

namespace {

asio::awaitable<void> echoLoop(std::shared_ptr<UDPEcho::State> st) {
    // The UDP length field has 16 bits, so no datagram is too long for this buffer and none is cut
    // short.
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await st->socket.async_receive_from(asio::buffer(buf), from, use_nothrow);
        // A receive may have succeeded just before the close, and then no error tells of it;
        // is_open catches that case.
        if (ec == asio::error::operation_aborted || !st->socket.is_open()) {
            co_return;
        }
        // Other errors neither end the loop nor count as a datagram.
        if (ec) {
            continue;
        }
        ++st->received;
        st->changed.notifyAll();
        if (!st->paused) {
            error_code ignored;
            st->socket.send_to(asio::buffer(buf.data(), n), from, 0, ignored);
        }
    }
}

}  // namespace

UDPEcho::UDPEcho(const asio::any_io_executor& ex, bool ipv6) : state_(std::make_shared<State>(ex)) {
    const udp::endpoint at(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                : asio::ip::address(asio::ip::address_v4::loopback()),
                           0);
    state_->socket.open(at.protocol());
    state_->socket.bind(at);
    asio::co_spawn(ex, echoLoop(state_), asiox::Rethrow{});
}

UDPEcho::~UDPEcho() {
    close();
}

udp::endpoint UDPEcho::endpoint() const {
    return state_->socket.local_endpoint();
}

std::uint64_t UDPEcho::received() const {
    return state_->received;
}

asiox::Notifier& UDPEcho::changed() {
    return state_->changed;
}

void UDPEcho::pause(bool on) {
    state_->paused = on;
}

void UDPEcho::close() {
    error_code ignored;
    state_->socket.close(ignored);
}

}  // namespace vantu::testing
