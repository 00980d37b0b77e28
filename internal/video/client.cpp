/*
 * Sends signed HTTP requests to one server and accepts an answer only when its MAC matches.
 * Client::create checks the server and key, and DialerForSession wraps the resulting client in a
 * function that opens sessions on it. For each call, exchange signs once and runs request for up
 * to the allowed number of attempts; request sends through the pooled HTTP client and passes the
 * answer to checkAnswer. A Client must be owned by a shared_ptr, because request calls
 * shared_from_this.
 */
#include "video/client.hpp"

#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "video/errors.hpp"
#include "video/protocol.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace vantu::video {

namespace http = boost::beast::http;

namespace {

// Used both as the idle time before the first probe and as the gap between probes.
constexpr int keepAliveSeconds = 30;

// The default dialler: a short connect limit, and TCP keep-alive so that a dead idle
// connection is noticed by the system rather than by the next request.
asio::awaitable<transport::ConnResult> dialWithKeepAlive(asiox::Context ctx, std::string network,
                                                         std::string address) {
    auto conn = co_await transport::dialTCP(ctx, network, address, dialTimeout);
    if (conn) {
        // A stream of another type is returned without keep-alive. Option errors are ignored too,
        // since the connection is usable without them.
        if (auto* tcp = dynamic_cast<asiox::TcpStream*>(conn->get())) {
            error_code ignored;
            auto& s = tcp->socket();
            s.set_option(asio::socket_base::keep_alive(true), ignored);
            s.set_option(
                asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(keepAliveSeconds),
                ignored);
            s.set_option(
                asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(keepAliveSeconds),
                ignored);
        }
    }
    co_return conn;
}

// Decimal milliseconds since the Unix epoch. The value goes to the server, so it comes from the
// system clock; a steady clock's reading means nothing on another machine.
std::string unixMillis() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The coroutine holds the shared_ptr by value, so the client lives until open finishes even if the
// dialler is dropped meanwhile.
asio::awaitable<boost::system::result<std::pair<mux::Leg, mux::Leg>>> openSession(
    std::shared_ptr<Client> c, asiox::Context ctx, proto::SessionID session,
    std::optional<asiox::Context> sessionCtx) {
    auto legs = co_await c->open(ctx, session, sessionCtx);
    co_return legs;
}

}  // namespace

boost::system::result<std::shared_ptr<Client>> Client::create(const std::string& server,
                                                              std::span<const std::uint8_t> psk,
                                                              std::string keyHint,
                                                              diag::Logger logger,
                                                              transport::DialFunc dial) {
    // With a scheme in front, the URL parser does the splitting. Even "example.com/" is refused,
    // because its path is "/" and not empty.
    const std::string url = "http://" + server;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty() ||
        !parsed->encoded_path().empty() || parsed->has_query() || parsed->has_fragment()) {
        return make_error_code(Error::badServerAddress);
    }
    if (psk.size() != 32) {
        return make_error_code(Error::badKeyLength);
    }
    const std::string authority(parsed->encoded_authority());
    // A missing port, or a bare colon with nothing after it, means 80: "example.com" is dialled as
    // "example.com:80", while the Host header stays "example.com".
    const std::string port = parsed->has_port() && !parsed->port().empty()
                                 ? std::string(parsed->port())
                                 : std::string("80");
    std::string dialAddress = std::string(parsed->encoded_host()) + ":" + port;
    if (!dial) {
        dial = [](const asiox::Context& ctx, const std::string& network,
                  const std::string& address) { return dialWithKeepAlive(ctx, network, address); };
    }
    // The key is copied, so the caller's span needs to last only for this call.
    return std::make_shared<Client>("http://" + authority, authority, std::move(dialAddress),
                                    std::vector<std::uint8_t>(psk.begin(), psk.end()),
                                    std::move(keyHint), std::move(logger), std::move(dial));
}

// signer_ is built from the member psk_, as the parameter has been moved from by then. Members are
// initialised in declaration order, so psk_ must stay declared before signer_.
Client::Client(std::string base, std::string host, std::string dialAddress,
               std::vector<std::uint8_t> psk, std::string keyHint, diag::Logger logger,
               transport::DialFunc dial)
    : base_(std::move(base)),
      host_(std::move(host)),
      psk_(std::move(psk)),
      signer_(psk_),
      keyHint_(std::move(keyHint)),
      logger_(std::move(logger)),
      http_(std::move(dial), std::move(dialAddress)) {}

boost::system::result<mux::DialPairFunc> DialerForSession(std::optional<asiox::Context> sessionCtx,
                                                          const std::string& server,
                                                          std::span<const std::uint8_t> psk,
                                                          const std::string& keyHint,
                                                          diag::Logger logger,
                                                          transport::DialFunc dial) {
    auto c = Client::create(server, psk, keyHint, std::move(logger), std::move(dial));
    if (!c) {
        return c.error();
    }
    std::shared_ptr<Client> shared = *c;
    return mux::DialPairFunc(
        [shared, sessionCtx](const asiox::Context& ctx, proto::SessionID session) {
            return openSession(shared, ctx, session, sessionCtx);
        });
}

// The first address has nothing to differ from and is stored without a log line.
void Client::observeIP(const asio::ip::address& ip) {
    const bool changed = localIP_.has_value() && *localIP_ != ip;
    localIP_ = ip;
    if (changed) {
        logger_.info("local_network_changed");
    }
}

// The caller's body string must stay alive until this finishes, and its contents are not to be
// relied on while the request is in flight. The timestamp, digest and MAC are sent as given, so
// they must belong to this same method, path, nonce and body.
asio::awaitable<boost::system::result<Answer>> Client::request(
    asiox::Context ctx, std::string method, std::string path, std::string nonce, std::string& body,
    std::string timestamp, std::string bodyDigest, std::string mac, std::string answerStorage) {
    // Keep the pool alive while the request runs, whoever else lets go of the client.
    const std::shared_ptr<Client> self = shared_from_this();
    http::request<http::string_body> req(http::string_to_verb(method), path, 11);
    req.set(http::field::host, host_);
    req.set(headerTime, timestamp);
    req.set(headerDigest, bodyDigest);
    req.set(headerAuth, mac);
    if (!keyHint_.empty()) {
        req.set(headerKey, keyHint_);
    }
    if (!nonce.empty()) {
        req.set(headerSession, nonce);
    }
    req.set(http::field::user_agent, userAgent);
    req.set(http::field::accept, "*/*");
    if (!body.empty()) {
        req.set(http::field::content_type, "application/octet-stream");
    }
    // The body is lent to the request and taken back, so a retry sends it again uncopied.
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is moved in.
    req.prepare_payload();

    // The limit starts afresh with each call, so a slow attempt does not use up the next one's
    // time, though ctx still bounds them all.
    const asiox::Context reqCtx = ctx.withTimeout(requestTimeout);
    auto answer = co_await http_.roundTrip(reqCtx, req, std::move(answerStorage));
    // Taken back before the error check, because a failed attempt is the very case in which the
    // body is sent again.
    body = std::move(req.body());
    if (!answer) {
        co_return answer.error();
    }
    if (answer->newConnection && answer->localAddress) {
        observeIP(*answer->localAddress);
    }
    co_return checkAnswer(signer_, mac, std::move(*answer));
}

// Keys a signer for this single answer; callers with many answers to check avoid that by passing
// their own.
boost::system::result<Answer> checkAnswer(std::span<const std::uint8_t> psk,
                                          std::string_view requestMAC, HttpAnswer answer) {
    Signer signer(psk);
    return checkAnswer(signer, requestMAC, std::move(answer));
}

boost::system::result<Answer> checkAnswer(Signer& signer, std::string_view requestMAC,
                                          HttpAnswer answer) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(answer.body.data());
    // The request's MAC is an input, so a genuine answer to a different request does not match
    // here.
    const std::string expected =
        signer.signResponse(requestMAC, answer.status, digest({data, answer.body.size()}));
    // A body over the limit is refused even when its MAC matches, and both failures look the same
    // to the caller.
    if (answer.body.size() > wireLimit || !equal(answer.authorization, expected)) {
        return make_error_code(Error::responseAuthError);
    }
    return Answer{answer.status, std::move(answer.body)};
}

asio::awaitable<boost::system::result<Answer>> Client::exchange(asiox::Context ctx,
                                                                std::string method,
                                                                std::string path, std::string nonce,
                                                                std::string body,
                                                                std::string answerStorage) {
    // Computed once, before the loop, so a retry repeats the same timestamp, digest and MAC
    // however long the waits were.
    const std::string timestamp = unixMillis();
    const std::string bodyDigest =
        digest({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    const std::string mac = signer_.signRequest(method, path, timestamp, bodyDigest, nonce);
    error_code last;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        if (attempt > 1) {
            // The wait grows by one step per attempt: three attempts at 150 ms a step wait 450 ms
            // in total.
            const error_code waited = co_await asiox::sleepFor(ctx, (attempt - 1) * retryStep);
            if (waited) {
                // A wait cut short returns its own error, not that of the attempt before it.
                co_return waited;
            }
        }
        // The storage goes with the first attempt; a retry reads into memory of its own.
        auto answer = co_await request(ctx, method, path, nonce, body, timestamp, bodyDigest, mac,
                                       std::move(answerStorage));
        if (answer && answer->status != 429) {
            co_return std::move(*answer);
        }
        // A 429 seen here has passed authentication. Turning it into an error makes a 429 on the
        // last attempt a failure and not an answer.
        last = answer ? statusError(429) : answer.error();
        // When ctx ends during an attempt, the caller gets that attempt's error, not one read from
        // the context.
        if (last == Error::responseAuthError || ctx.isDone()) {
            co_return last;
        }
    }
    co_return last;
}

}  // namespace vantu::video
