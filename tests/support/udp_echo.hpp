#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

namespace vantu::testing {

/// A UDP destination for tests: sends every datagram back to its sender, on 127.0.0.1 (or
/// ::1) with a free port, until closed.
class UDPEcho {
public:
    explicit UDPEcho(const asio::any_io_executor& ex, bool ipv6 = false);
    ~UDPEcho();
    UDPEcho(const UDPEcho&) = delete;
    UDPEcho& operator=(const UDPEcho&) = delete;

    asio::ip::udp::endpoint endpoint() const;
    std::uint16_t port() const { return endpoint().port(); }
    /// Datagrams received so far; `changed` fires after each.
    std::uint64_t received() const;
    asiox::Notifier& changed();
    /// While paused, datagrams are counted but not sent back.
    void pause(bool on);
    void close();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vantu::testing
