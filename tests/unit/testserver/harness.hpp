#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"
#include "test_client.hpp"
#include "testserver/config.hpp"
#include "testserver/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vantu::testserver::testing {

/// The client key every test uses.
std::vector<std::uint8_t> TestPSK();
/// A fresh random session id.
SessionID NewSession();
/// A loopback server configuration with the test key and short limits.
Config BaseConfig();

/// Dials a client to `server` with a fresh session id.
asio::awaitable<result<std::unique_ptr<TestClient>>> Connect(Server& server,
                                                             bool downFirst = false);

/// Waits until `pred` holds, re-checking whenever the server reports a change; false when it
/// still does not hold after a few seconds.
asio::awaitable<bool> WaitObserved(Observations& obs, std::function<bool()> pred);

/// Reads `leg` to its end (or error) and returns how many bytes came.
asio::awaitable<std::uint64_t> DrainLeg(asiox::ByteStream& leg);

/// A started server and a client that has completed the handshake with it (empty when the
/// handshake failed, which the call has reported as a test failure).
struct Setup {
    std::unique_ptr<Server> server;
    std::unique_ptr<TestClient> client;
};
/// `clientCaps`: the capabilities of the client hello.
asio::awaitable<Setup> Connected(Config cfg, std::uint32_t clientCaps = 0);

/// The address bytes of a SYN to 127.0.0.1:`port`.
std::vector<std::uint8_t> LoopbackSYN(std::uint16_t port);

/// What a stream target does with each connection.
enum class TargetMode {
    Echo,    ///< sends back everything, ends its side after the client's end
    Sink,    ///< reads and counts everything
    Source,  ///< sends `sourceBytes` pattern bytes, then ends its side
};

/// A loopback TCP server that streams connect to.
class Target {
public:
    Target(const asio::any_io_executor& ex, TargetMode mode, std::uint64_t sourceBytes = 0);
    ~Target();
    std::uint16_t port() const;
    /// Closes the listener and every connection.
    void close();

    struct State;
    std::uint64_t received() const;
    int accepted() const;
    int closedConnections() const;
    asiox::Notifier& changed();

private:
    std::shared_ptr<State> state_;
};

/// The byte at position `i` of the source pattern.
std::uint8_t PatternByte(std::uint64_t i);

}  // namespace vantu::testserver::testing
