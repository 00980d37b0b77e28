#pragma once

// A tunnel server for pool tests: the pool's leg dialler connects loopback legs whose server
// ends it serves, answering each connect attempt as the test's policy says.

#include "mux/pool.hpp"
#include "peer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantu::mux::test {

/// What the server does with one connect attempt (counted from 0 over the server's life).
enum class Answer {
    accept,
    refuse1,
    refuse2,
    refuse3,
    refuse4,
    refuseDial,
    refuseDialWithDetail,  // the dial fails with a text of its own, as a refused leg does
    hangUp
};

/// The text of `Answer::refuseDialWithDetail`.
inline const std::string refusedDialText = "obfs: unexpected response \"HTTP/1.1 403 Forbidden\"";

/// What the server does with a datagram association a pair asks for.
enum class UDPAnswer { accept, refuse, silent };

struct FakeServer : std::enable_shared_from_this<FakeServer> {
    std::function<Answer(int attempt)> policy = [](int) { return Answer::accept; };
    /// The loopback address the client ends of new legs bind to; none means 127.0.0.1.
    std::optional<asio::ip::address> clientIP;
    /// Capabilities of the server hello.
    std::uint32_t caps = 0;
    /// The answer to an association asked for on the pair with this position in `peers`.
    std::function<UDPAnswer(std::size_t pair)> udpAnswer = [](std::size_t) {
        return UDPAnswer::accept;
    };
    /// Association opens seen: the pair's position in `peers` and the time.
    std::vector<std::pair<std::size_t, asiox::TimePoint>> udpOpens;
    int attempts = 0;
    /// Peers of accepted pairs, in order; each keeps serving PINGs until closed.
    std::vector<std::shared_ptr<Peer>> peers;
    std::map<SessionID, std::shared_ptr<Peer>> pending;
    /// Stream ids opened on each accepted pair, by the pair's position in `peers`.
    std::map<std::size_t, std::vector<std::uint64_t>> syns;

    /// A leg dialler for the pool's configuration.
    DialLegFunc dialer();

    /// Closes every accepted pair from the server side.
    void dropAll();
};

}  // namespace vantu::mux::test
