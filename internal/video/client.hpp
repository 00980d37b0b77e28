#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "diag/log.hpp"
#include "mux/pool.hpp"
#include "transport/transport.hpp"
#include "video/http.hpp"
#include "video/protocol.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::video {

/// Builds the video pair dialler. `server` is "host" or "host:port" (it must parse, after
/// "http://", as a URL with a host and nothing else: no user information, path, query or
/// fragment), else "video: expected server host or host:port"; `psk` must be 32 bytes, else
/// "video: invalid key length". `keyHint` (empty for keys not issued by the service) goes
/// into every request. `dial` defaults to a TCP dialler with a 3-second connect limit.
///
/// The dialler opens one playback session per call and returns the same connection as the
/// up and the down leg. A session lives until its context ends: a cancellable child of
/// `sessionCtx` when given, else of the context passed to the dialler; or until either
/// direction fails.
///
/// Thread safety: the dialler and its sessions run on the event loop of their contexts.
boost::system::result<mux::DialPairFunc> DialerForSession(std::optional<asiox::Context> sessionCtx,
                                                          const std::string& server,
                                                          std::span<const std::uint8_t> psk,
                                                          const std::string& keyHint,
                                                          diag::Logger logger,
                                                          transport::DialFunc dial = {});

/// Status and body of an authenticated answer.
struct Answer {
    int status = 0;
    std::string body;
};

/// Checks an answer as read from the wire: its body within `wireLimit` and its authorization
/// the server's MAC over the request's MAC, the status and the body's digest. Anything else
/// fails with "video: response authentication failed".
boost::system::result<Answer> checkAnswer(std::span<const std::uint8_t> psk,
                                          std::string_view requestMAC, HttpAnswer answer);
/// `checkAnswer` with a signer keyed once.
boost::system::result<Answer> checkAnswer(Signer& signer, std::string_view requestMAC,
                                          HttpAnswer answer);

/// The state one dialler shares with every session it opens: the server's base address, the
/// key, the HTTP client with its connection pool and the last local address seen.
///
/// Thread safety: none; everything runs on one event loop.
class Client : public std::enable_shared_from_this<Client> {
public:
    /// Checks the arguments as `DialerForSession` does.
    static boost::system::result<std::shared_ptr<Client>> create(const std::string& server,
                                                                 std::span<const std::uint8_t> psk,
                                                                 std::string keyHint,
                                                                 diag::Logger logger,
                                                                 transport::DialFunc dial);

    Client(std::string base, std::string host, std::string dialAddress,
           std::vector<std::uint8_t> psk, std::string keyHint, diag::Logger logger,
           transport::DialFunc dial);

    /// "http://" + server, without a trailing slash.
    const std::string& base() const { return base_; }
    const std::vector<std::uint8_t>& psk() const { return psk_; }
    const diag::Logger& logger() const { return logger_; }
    HttpClient& http() { return http_; }

    /// One signed request: its own 5-second limit (within `ctx`), the answer read in full and
    /// authenticated. Fails with `responseAuthError` for a wrong, missing or upper-case MAC
    /// and for a body over `wireLimit`. `body` is sent and left as it was. The answer's body
    /// is read into `answerStorage` where it can be (see `HttpClient::roundTrip`).
    asio::awaitable<boost::system::result<Answer>> request(asiox::Context ctx, std::string method,
                                                           std::string path, std::string nonce,
                                                           std::string& body, std::string timestamp,
                                                           std::string bodyDigest, std::string mac,
                                                           std::string answerStorage);

    /// A request with up to 3 attempts, waiting 150 and 300 ms before the second and third.
    /// 429 and transport failures are retried; unauthenticated answers and an ended context
    /// are not. Any status other than 429 is returned as the answer; after the last attempt
    /// the last error. `answerStorage` is memory for the answer's body: the body of an earlier
    /// answer handed back saves an allocation per exchange.
    asio::awaitable<boost::system::result<Answer>> exchange(
        asiox::Context ctx, std::string method, std::string path, std::string nonce,
        std::string body, std::string answerStorage = std::string());

    /// Opens one session: the pair dialler's work.
    asio::awaitable<boost::system::result<std::pair<mux::Leg, mux::Leg>>> open(
        asiox::Context ctx, proto::SessionID session, std::optional<asiox::Context> sessionCtx);

    /// Notes the local address of a new connection; logs "local_network_changed" when it
    /// differs from the last one noted.
    void observeIP(const asio::ip::address& ip);

private:
    std::string base_;
    std::string host_;
    std::vector<std::uint8_t> psk_;
    Signer signer_;  // keyed with psk_ once for every MAC of every session
    std::string keyHint_;
    diag::Logger logger_;
    HttpClient http_;
    std::optional<asio::ip::address> localIP_;
};

/// Reads one upload's worth from `edge` into `buf`: the first read waits until `wait` has
/// passed, later reads only `batchWindow` each, until `buf` is full or a read fails. A
/// deadline after the first byte just ends the batch; any other failure is returned with the
/// bytes read so far.
asio::awaitable<std::pair<std::size_t, error_code>> readBatch(asiox::ByteStream& edge,
                                                              std::span<char> buf,
                                                              asiox::Clock::duration wait);

}  // namespace vantu::video
