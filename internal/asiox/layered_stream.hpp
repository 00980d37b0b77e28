#pragma once

#include "asiox/byte_stream.hpp"

#include <memory>
#include <utility>

namespace vantu::asiox {

/// A stream over another one, its next layer: a leg wrapper, a fault injector, a stream that
/// counts what passes. It forwards to `next_layer()` whatever it does not override, so a
/// wrapper writes only what it changes, usually `readSome` and/or `writeSome` (coroutines
/// that use the next layer's) and `close`.
///
/// Forwarded: the executor, `readSome`, `writeSome`, both deadlines (the next layer's
/// operations end at them, so the wrapper's do too), `shutdownSend`, `close` and
/// `localAddress`. The Asio face (`async_read_some`/`async_write_some`) runs `readSome`/
/// `writeSome`, so it sees the wrapper's overrides.
///
/// Not forwarded, because a wrapper that changes the bytes would make them wrong: `writeUnits`
/// is the base class's, which writes through this stream's `writeSome` (a wrapper that frames
/// its writes overrides it to frame every unit on its own), lending and `waitReadable` are not
/// offered (a wrapper may hold read data of its own), and `abort` is `close`. A wrapper that
/// passes bytes through unchanged may forward them itself.
///
/// `Next` owns or points to the next layer: `std::unique_ptr<ByteStream>`,
/// `std::shared_ptr<ByteStream>` or a plain `ByteStream*`.
template <class Next = std::unique_ptr<ByteStream>>
class LayeredStream : public ByteStream {
public:
    ByteStream& next_layer() { return *next_; }
    const ByteStream& next_layer() const { return *next_; }

    executor_type get_executor() override { return next_->get_executor(); }
    asio::awaitable<IoResult> readSome(asio::mutable_buffer b) override {
        return next_->readSome(b);
    }
    asio::awaitable<IoResult> writeSome(ConstBuffers b) override { return next_->writeSome(b); }
    void setReadDeadline(TimePoint t) override { next_->setReadDeadline(t); }
    void setWriteDeadline(TimePoint t) override { next_->setWriteDeadline(t); }
    error_code shutdownSend() override { return next_->shutdownSend(); }
    error_code close() override { return next_->close(); }
    std::optional<asio::ip::address> localAddress() const override { return next_->localAddress(); }

protected:
    explicit LayeredStream(Next next) : next_(std::move(next)) {}

    void readSomeImpl(asio::mutable_buffer b, IoHandler h) override {
        completeWith(get_executor(), readSome(b), std::move(h));
    }
    void writeSomeImpl(const ConstBuffers& b, IoHandler h) override {
        completeWith(get_executor(), writeSome(b), std::move(h));
    }

    /// The owner of the next layer, for a wrapper that shares it (a close that outlives it).
    const Next& nextOwner() const { return next_; }

private:
    Next next_;
};

}  // namespace vantu::asiox
