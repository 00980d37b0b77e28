#pragma once

#include "asiox/asio.hpp"
#include "asiox/buffered_reader.hpp"
#include "asiox/byte_stream.hpp"

#include <cstddef>

namespace vantu::netutil {

/// Size a copier's buffer grows to once the connection moves bulk data: four full DATA frames
/// per read. A stream that lends its received data (see `asiox::Lender`) is copied from
/// without any buffer: up to `BridgeLendLimit` bytes of it go out in one gathered write.
inline constexpr std::size_t BridgeBufferSize = 65536;
inline constexpr std::size_t BridgeLendLimit = 262144;

/// Size a copier's buffer starts at. Most connections spend their life idle or exchanging
/// small messages: a copier reading a source that can report readiness (`waitReadable`) takes
/// the buffer only when bytes are there and lets it go after a short read; other sources keep
/// it in their pending read. It grows to `BridgeBufferSize` the first time a read fills it.
inline constexpr std::size_t BridgeInitialBufferSize = 2048;

/// Copies both ways between `a` (the local client) and `b` (the stream) until either
/// direction ends, then returns with both closed. There is no half-close: the end of one
/// direction, an error or a failed write ends the whole exchange. When it ends because the
/// stream broke (a read from it failed other than by its end, or a write to it failed), `a` is
/// reset instead of closed, so the client sees an error rather than a complete exchange.
///
/// When `aPrefix` is given, it is the buffered reader through which `a` was read so far; the
/// bytes it still holds reach `b` first, then `a` is read directly.
///
/// Cancellation: cancelling the operation, or closing either connection, ends both copiers;
/// `Bridge` returns once both have stopped.
asio::awaitable<void> Bridge(asiox::ByteStream& a, asiox::BufferedReader* aPrefix,
                             asiox::ByteStream& b);

}  // namespace vantu::netutil
