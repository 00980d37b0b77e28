#include "asiox/errors.hpp"
#include "netutil/bridge.hpp"
#include "socks/socks.hpp"
#include "socks/socks5_parse.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <span>

namespace vantu::socks {
namespace {

// Every exit of a conversation closes the client connection.
struct CloseOnExit {
    asiox::ByteStream& conn;
    ~CloseOnExit() { conn.close(); }
};

asio::awaitable<bool> writeBytes(asiox::ByteStream& conn, std::span<const std::uint8_t> bytes) {
    const auto out = asiox::ConstBuffers::of(asio::buffer(bytes.data(), bytes.size()));
    auto [ec, n] = co_await asiox::writeAll(conn, out);
    co_return !ec;
}

asio::awaitable<bool> writeReply(asiox::ByteStream& conn, std::uint8_t rep) {
    const auto reply = socksReply(rep);
    const bool ok = co_await writeBytes(conn, reply);
    co_return ok;
}

}  // namespace

asio::awaitable<void> Frontend::handleSOCKS(asiox::Context ctx,
                                            std::shared_ptr<asiox::ByteStream> conn) {
    CloseOnExit guard{*conn};
    // Ending the serving context closes the connection, which ends whatever it waits in.
    const asiox::Registration closeOnEnd = ctx.afterCancel([raw = conn.get()] { raw->close(); });
    asiox::BufferedReader reader(*conn);
    std::unique_ptr<asiox::ByteStream> stream = co_await socksHandshake(ctx, conn, reader);
    if (!stream) {
        co_return;
    }
    auto* raw = stream.get();
    auto closer = ctx.afterCancel([raw] { raw->close(); });
    const bool replied = co_await writeReply(*conn, repSucceeded);
    if (replied) {
        co_await netutil::Bridge(*conn, &reader, *stream);
    }
    closer.withdraw();
    stream->close();
}

asio::awaitable<std::unique_ptr<asiox::ByteStream>> Frontend::socksHandshake(
    asiox::Context ctx, std::shared_ptr<asiox::ByteStream> connection,
    asiox::BufferedReader& reader) {
    asiox::ByteStream& conn = *connection;
    std::unique_ptr<asiox::ByteStream> none;
    // One limit covers greeting, authentication and request together: when it passes, the
    // connection is closed, which ends whatever read or write the handshake waits in. (One
    // timer per connection instead of a deadline raced against every operation.)
    // Cancelling the timer does not stop a handler that is already due: a busy loop can wake
    // to the request and the expiry at once and serve the request first. So the handler
    // closes only while the handshake is still going on; closing the connection after the
    // success reply would end the bridged exchange cleanly, as if it were complete.
    asio::steady_timer limit(conn.get_executor(), HandshakeTimeout);
    auto handshaking = std::make_shared<bool>(true);
    limit.async_wait([connection, handshaking](error_code ec) {
        if (!ec && *handshaking) {
            connection->close();
        }
    });

    auto greeting = parseGreeting(reader.buffered());
    while (greeting.status == Parse::needMore) {
        const error_code ec = co_await reader.fill();
        if (ec) {
            co_return none;
        }
        greeting = parseGreeting(reader.buffered());
    }
    if (greeting.status != Parse::ok) {
        co_return none;
    }
    const std::uint8_t method = authRequired() ? methodUserPass : methodNoAuth;
    const bool offered = greeting.value.offers(method);
    reader.consume(greeting.used);
    if (!offered) {
        const std::array<std::uint8_t, 2> refuse{socksVersion, methodNone};
        co_await writeBytes(conn, refuse);
        co_return none;
    }
    const std::array<std::uint8_t, 2> chosen{socksVersion, method};
    const bool sent = co_await writeBytes(conn, chosen);
    if (!sent) {
        co_return none;
    }

    if (method == methodUserPass) {
        auto auth = parseUserPass(reader.buffered());
        while (auth.status == Parse::needMore) {
            const error_code ec = co_await reader.fill();
            if (ec) {
                co_return none;
            }
            auth = parseUserPass(reader.buffered());
        }
        if (auth.status != Parse::ok) {
            co_return none;
        }
        // The views point into the reader's buffer: check before consuming.
        const bool accepted = checkUserPass(auth.value.user, auth.value.password);
        reader.consume(auth.used);
        const std::array<std::uint8_t, 2> verdict{authVersion,
                                                  static_cast<std::uint8_t>(accepted ? 0 : 1)};
        const bool told = co_await writeBytes(conn, verdict);
        if (!told || !accepted) {
            co_return none;
        }
    }

    auto request = parseRequest(reader.buffered());
    while (request.status == Parse::needMore) {
        const error_code ec = co_await reader.fill();
        if (ec) {
            co_return none;
        }
        request = parseRequest(reader.buffered());
    }
    if (request.status != Parse::ok) {
        co_return none;
    }
    reader.consume(request.used);
    // The handshake is over: a bridged connection may stay idle for as long as it likes.
    *handshaking = false;
    limit.cancel();

    const Request& req = request.value;
    if (req.cmd == cmdUDPAssociate && req.rsv == 0) {
        co_await associateUDP(ctx, connection, reader, req.addr);
        co_return none;
    }
    if (req.cmd != cmdConnect || Dialer == nullptr) {
        const std::uint8_t rep = req.cmd == cmdConnect ? repFailure : repCommandNotSupported;
        co_await writeReply(conn, rep);
        co_return none;
    }

    auto opened = co_await Dialer->Open(ctx, req.addr);
    if (!opened) {
        co_await writeReply(conn, repFailure);
        co_return none;
    }
    co_return std::move(*opened);
}

}  // namespace vantu::socks
