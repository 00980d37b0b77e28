#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "proto/proto.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vantu::testserver {

using proto::SessionID;

/// One leg after its announcement has been read: which leg of which pair it is, and the
/// connection that carries its sealed record stream from here on.
struct AcceptedLeg {
    proto::Role role = proto::RoleUp;
    SessionID sessionID{};
    /// Key hint the leg announced; empty when the leg mode carries none.
    std::string keyHint;
    /// The record stream's connection: the raw connection itself, or a wrapper around it
    /// (for example a chunked-body decoder) that owns it.
    std::unique_ptr<asiox::ByteStream> body;
};

/// The server's side of one leg mode: turns a freshly accepted connection into an
/// `AcceptedLeg`. A mode adds one implementation; the server pairs the legs, runs the
/// handshake and everything after it, whatever the mode.
///
/// Rules for implementations:
/// - Read exactly the leg's announcement and nothing of the record stream behind it, or keep
///   what was read too far inside the returned `body`.
/// - Give up when `ctx` ends: it carries both the server's shutdown and the deadline for the
///   announcement. The usual way is `ctx.afterCancel` closing `raw` while reading.
/// - On failure, return an error; `raw` is closed by being destroyed.
/// - An answer the mode owes the client before the record stream (a response head on a
///   down leg) is written here.
///
/// Thread safety: `Accept` may run for many connections at once on the server's loop.
class LegAcceptor {
public:
    virtual ~LegAcceptor() = default;

    /// Reads the announcement from `raw` and returns the leg, or an error.
    virtual asio::awaitable<boost::system::result<AcceptedLeg>> Accept(
        std::unique_ptr<asiox::ByteStream> raw, asiox::Context ctx) = 0;
};

/// Bytes of the plain leg preamble: the role byte, then the session id.
inline constexpr std::size_t preambleLen = 1 + proto::SessionIDLen;

/// The acceptor of leg mode "none": a 17-byte preamble (role byte 1 or 2, session id), then
/// the record stream on the same connection.
std::shared_ptr<LegAcceptor> NewPlainAcceptor();

}  // namespace vantu::testserver
