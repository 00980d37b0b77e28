#include "asiox/errors.hpp"
#include "asiox/heap.hpp"
#include "netutil/bridge.hpp"
#include "socks/detail/conversation.hpp"
#include "socks/socks.hpp"
#include "socks/socks5_parse.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <span>

namespace vantu::socks::detail {
namespace {

asio::awaitable<bool> writeReply(asiox::ByteStream& conn, std::uint8_t rep) {
    const auto reply = socksReply(rep);
    const bool ok = co_await writeBytes(conn, asio::buffer(reply));
    co_return ok;
}

// Parses one message from what `reader` holds, reading more while the message is incomplete.
// A read that fails makes the message `bad`: either way the conversation ends there.
template <class T>
asio::awaitable<Step<T>> readMessage(asiox::BufferedReader& reader,
                                     Step<T> (*parse)(std::span<const std::uint8_t>)) {
    Step<T> step = parse(reader.buffered());
    while (step.status == Parse::needMore) {
        const error_code ec = co_await reader.fill();
        if (ec) {
            step.status = Parse::bad;
            step.ec = ec;
            co_return step;
        }
        step = parse(reader.buffered());
    }
    co_return step;
}

// The SOCKS5 handshake up to the opened stream (nothing when the conversation ends there). A
// coroutine of its own, so that its state is gone while the stream is bridged.
asio::awaitable<std::optional<HeldStream>> socksHandshake(
    const Frontend& f, asiox::Context ctx, std::shared_ptr<asiox::ByteStream> connection,
    asiox::BufferedReader& reader) {
    asiox::ByteStream& conn = *connection;
    // One limit covers greeting, authentication and request together: when it passes, the
    // connection is closed, which ends whatever read or write the handshake waits in. (One
    // timer per connection instead of a deadline raced against every operation.)
    // Cancelling the timer does not stop a handler that is already due: a busy loop can wake
    // to the request and the expiry at once and serve the request first. So the handler
    // closes only while the handshake is still going on; closing the connection after the
    // success reply would end the bridged exchange cleanly, as if it were complete.
    asio::steady_timer limit(conn.get_executor(), f.HandshakeTimeout);
    auto handshaking = std::make_shared<bool>(true);
    limit.async_wait([connection, handshaking](error_code ec) {
        if (!ec && *handshaking) {
            connection->close();
        }
    });

    const Step<Greeting> greeting = co_await readMessage(reader, &parseGreeting);
    if (greeting.status != Parse::ok) {
        co_return std::nullopt;
    }
    const std::uint8_t method = f.authRequired() ? methodUserPass : methodNoAuth;
    const bool offered = greeting.value.offers(method);
    reader.consume(greeting.used);
    if (!offered) {
        const std::array<std::uint8_t, 2> refuse{socksVersion, methodNone};
        co_await writeBytes(conn, asio::buffer(refuse));
        co_return std::nullopt;
    }
    const std::array<std::uint8_t, 2> chosen{socksVersion, method};
    const bool sent = co_await writeBytes(conn, asio::buffer(chosen));
    if (!sent) {
        co_return std::nullopt;
    }

    if (method == methodUserPass) {
        const Step<UserPass> auth = co_await readMessage(reader, &parseUserPass);
        if (auth.status != Parse::ok) {
            co_return std::nullopt;
        }
        // The views point into the reader's buffer: check before consuming.
        const bool accepted = f.checkUserPass(auth.value.user, auth.value.password);
        reader.consume(auth.used);
        const std::array<std::uint8_t, 2> verdict{authVersion,
                                                  static_cast<std::uint8_t>(accepted ? 0 : 1)};
        const bool told = co_await writeBytes(conn, asio::buffer(verdict));
        if (!told || !accepted) {
            co_return std::nullopt;
        }
    }

    const Step<Request> request = co_await readMessage(reader, &parseRequest);
    if (request.status != Parse::ok) {
        co_return std::nullopt;
    }
    reader.consume(request.used);
    // The handshake is over: a bridged connection may stay idle for as long as it likes.
    *handshaking = false;
    limit.cancel();

    const Request& req = request.value;
    if (req.cmd == cmdUDPAssociate && req.rsv == 0) {
        co_await associateUDP(f, ctx, connection, reader, req.addr);
        co_return std::nullopt;
    }
    if (req.cmd != cmdConnect) {
        co_await writeReply(conn, repCommandNotSupported);
        co_return std::nullopt;
    }
    auto stream = co_await openStream(f, ctx, req.addr);
    if (!stream) {
        co_await writeReply(conn, repFailure);
        co_return std::nullopt;
    }
    co_return std::move(stream);
}

}  // namespace

asio::awaitable<void> handleSOCKS(const Frontend& f, asiox::Context ctx,
                                  std::shared_ptr<asiox::ByteStream> conn) {
    const HeldStream held(ctx, conn);
    asiox::BufferedReader reader(*conn);
    std::optional<HeldStream> stream = co_await socksHandshake(f, ctx, conn, reader);
    if (!stream) {
        co_return;
    }
    const auto reply = socksReply(repSucceeded);
    const bool told = co_await writeBytes(*conn, asio::buffer(reply));
    if (told) {
        // Answered and bridged right here rather than in a step of its own: one frame less
        // for every idle connection. The bridge's frames live as long as the connection.
        asiox::dropRecycledBlocks();
        co_await netutil::Bridge(*conn, &reader, **stream);
    }
}

}  // namespace vantu::socks::detail
