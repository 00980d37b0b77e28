#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/task_group.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::testserver {

/// The Ed25519 private key (its 32-byte seed) with which the service says that access ended.
using AccessStatusSeed = std::array<std::uint8_t, 32>;

/// The service's answer that access ended: the signature of the statement over `body` (the
/// 48-byte request body), or empty when `body` has another size.
std::string signAccessEnded(const AccessStatusSeed& seed, std::string_view body);

/// Reads an Ed25519 private key in PEM form (as `openssl genpkey -algorithm ed25519` writes
/// it); none when the file cannot be read or holds another kind of key.
std::optional<AccessStatusSeed> loadAccessStatusSeed(const std::string& pemFile);

/// The access-status endpoint of the service side: answers POST /v1/access-status with 200
/// and an Ed25519 signature over the statement and the request body while `accessEnded` is
/// set, else with 204. Signs with a key of its own, made at creation.
///
/// Thread safety: none; the loop of the executor it was created with.
class AccessStatusEndpoint {
public:
    /// Binds 127.0.0.1 on a free port.
    static boost::system::result<std::unique_ptr<AccessStatusEndpoint>> create(
        const asio::any_io_executor& ex);
    ~AccessStatusEndpoint();

    /// The verification key, as 64 hexadecimal digits.
    std::string publicKeyHex() const;
    asio::ip::tcp::endpoint localEndpoint() const;

    bool accessEnded = false;
    /// Requests answered so far.
    std::uint64_t requests = 0;

    /// Starts accepting.
    void start();
    /// Stops accepting and cancels every task; `stop` also waits until they have ended, which
    /// must happen before the endpoint is destroyed.
    void close();
    asio::awaitable<void> stop();

private:
    explicit AccessStatusEndpoint(const asio::any_io_executor& ex);
    static asio::awaitable<void> acceptLoop(AccessStatusEndpoint* self);
    static asio::awaitable<void> serve(AccessStatusEndpoint* self, asio::ip::tcp::socket sock);

    asio::ip::tcp::acceptor acceptor_;
    asiox::TaskGroup tasks_;
    std::array<std::uint8_t, 32> seed_{};
    std::array<std::uint8_t, 32> pub_{};
};

}  // namespace vantu::testserver
