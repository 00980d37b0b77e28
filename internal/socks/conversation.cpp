/*
 * Opens the stream a proxy request asks for, sends the client its reply and then copies bytes both
 * ways. `openStream` wraps the dialer's stream in a `HeldStream`, which is moved into
 * `answerAndBridge` and closes the stream when that step ends.
 */
#include "socks/detail/conversation.hpp"

#include "asiox/errors.hpp"
#include "asiox/heap.hpp"
#include "netutil/bridge.hpp"
#include "socks/socks.hpp"

#include <utility>

namespace vantu::socks::detail {

// The callback captures the stream's raw pointer, not `this`, so moving the object does not upset
// it.
HeldStream::HeldStream(const asiox::Context& ctx, std::shared_ptr<asiox::ByteStream> stream)
    : stream_(std::move(stream)),
      closeOnEnd_(ctx.afterCancel([raw = stream_.get()] { raw->close(); })) {}

HeldStream::~HeldStream() {
    // Withdrawn first, because the callback's raw pointer must not outlive `stream_`. A moved-from
    // object has no stream and closes nothing.
    closeOnEnd_.withdraw();
    if (stream_) {
        stream_->close();
    }
}

asio::awaitable<std::optional<HeldStream>> openStream(const Frontend& f, asiox::Context ctx,
                                                      proto::Addr addr) {
    if (f.Dialer == nullptr) {
        co_return std::nullopt;
    }
    auto opened = co_await f.Dialer->Open(ctx, addr);
    if (!opened || !*opened) {
        co_return std::nullopt;
    }
    co_return HeldStream(ctx, std::move(*opened));
}

asio::awaitable<void> answerAndBridge(asiox::ByteStream& conn, asiox::BufferedReader& reader,
                                      HeldStream stream, asio::const_buffer answer) {
    const bool told = co_await writeBytes(conn, answer);
    if (told) {
        // The bridge's frame lives as long as the connection; see `dropRecycledBlocks`.
        asiox::dropRecycledBlocks();
        co_await netutil::Bridge(conn, &reader, *stream);
    }
}

asio::awaitable<bool> writeBytes(asiox::ByteStream& conn, asio::const_buffer bytes) {
    const auto out = asiox::ConstBuffers::of(bytes);
    auto [ec, n] = co_await asiox::writeAll(conn, out);
    co_return !ec;
}

}  // namespace vantu::socks::detail
