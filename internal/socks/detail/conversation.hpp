#pragma once

// What the SOCKS5 and HTTP proxies share per connection, private to the package: the
// per-connection handlers, the hold that closes the client connection and the streams a
// conversation opens, and the open-answer-bridge step.

#include "asiox/asio.hpp"
#include "asiox/buffered_reader.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "proto/addr.hpp"

#include <boost/asio/buffer.hpp>

#include <memory>
#include <optional>

namespace vantu::socks {
class Frontend;
}

namespace vantu::socks::detail {

/// One SOCKS5 conversation: greeting, authentication, request, then the bridge or the UDP
/// relay. Closes `conn` when it returns.
asio::awaitable<void> handleSOCKS(const Frontend& f, asiox::Context ctx,
                                  std::shared_ptr<asiox::ByteStream> conn);

/// One HTTP proxy connection, request after request; closes `conn` when it returns.
asio::awaitable<void> handleHTTP(const Frontend& f, asiox::Context ctx,
                                 std::shared_ptr<asiox::ByteStream> conn);

/// A UDP ASSOCIATE request: relays datagrams between a UDP socket for the client and one
/// datagram association of the frontend's dialer, until the control connection `control`
/// ends or sends a byte (read through `reader`). Answers the request itself.
asio::awaitable<void> associateUDP(const Frontend& f, asiox::Context ctx,
                                   std::shared_ptr<asiox::ByteStream> control,
                                   asiox::BufferedReader& reader, proto::Addr requested);

/// A hold on a connection for one exchange: the client connection for its handler, or a
/// stream the exchange opened. Ending the serving context closes it, which ends whatever it
/// waits in, and so does the end of the exchange (this object's destruction).
class HeldStream {
public:
    HeldStream(const asiox::Context& ctx, std::shared_ptr<asiox::ByteStream> stream);
    HeldStream(HeldStream&&) noexcept = default;
    HeldStream& operator=(HeldStream&&) = delete;
    HeldStream(const HeldStream&) = delete;
    HeldStream& operator=(const HeldStream&) = delete;
    ~HeldStream();

    asiox::ByteStream& operator*() const { return *stream_; }

private:
    std::shared_ptr<asiox::ByteStream> stream_;
    asiox::Registration closeOnEnd_;
};

/// Opens a stream to `addr` through the frontend's dialer; nothing when there is no dialer or
/// the stream cannot be opened (the caller answers its client with its own failure reply).
asio::awaitable<std::optional<HeldStream>> openStream(const Frontend& f, asiox::Context ctx,
                                                      proto::Addr addr);

/// Sends `answer` (the proxy's "stream open" reply) to the client and, when that went out,
/// copies both ways between the client, read through `reader` (whose buffered bytes go
/// first), and `stream` until either side ends. The stream is closed on return.
asio::awaitable<void> answerAndBridge(asiox::ByteStream& conn, asiox::BufferedReader& reader,
                                      HeldStream stream, asio::const_buffer answer);

/// Writes `bytes` whole; false when the write failed.
asio::awaitable<bool> writeBytes(asiox::ByteStream& conn, asio::const_buffer bytes);

}  // namespace vantu::socks::detail
