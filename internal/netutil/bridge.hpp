#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "netutil/buffered_reader.hpp"

#include <cstddef>

namespace vantu::netutil {

/// Size of each copier's buffer. One read toward the stream fills at most one DATA frame, so
/// a full read becomes one full frame; in the other direction the stream hands over at most
/// what its inbox holds, typically one frame. Two of them per connection keep a few hundred
/// idle connections cheap.
inline constexpr std::size_t BridgeBufferSize = 16384;

/// Copies both ways between `a` (the local client) and `b` (the stream) until either
/// direction ends, then returns with both closed. There is no half-close: the end of one
/// direction, an error or a failed write ends the whole exchange.
///
/// When `aPrefix` is given, it is the buffered reader through which `a` was read so far; the
/// bytes it still holds reach `b` first, then `a` is read directly.
///
/// Cancellation: cancelling the operation, or closing either connection, ends both copiers;
/// `Bridge` returns once both have stopped.
asio::awaitable<void> Bridge(asiox::ByteStream& a, BufferedReader* aPrefix, asiox::ByteStream& b);

}  // namespace vantu::netutil
