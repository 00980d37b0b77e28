#pragma once

#include "asiox/byte_stream.hpp"
#include "asiox/errors.hpp"

#include <boost/asio/socket_base.hpp>

#include <utility>

namespace vantu::asiox {

/// Any Asio/Beast AsyncStream (for example `beast::test::stream` or a TLS stream over a
/// socket) as a `ByteStream`. `close()` runs `closer(next_layer)` once; it defaults to the
/// stream's own `close()`.
template <class Stream>
class StreamAdapter final : public ByteStream {
public:
    template <class... Args>
    explicit StreamAdapter(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Stream& next_layer() { return next_; }

    executor_type get_executor() override { return next_.get_executor(); }

    error_code shutdownSend() override {
        if (closed_) {
            return Error::closed;
        }
        if constexpr (requires(Stream & s) { s.close_remote(); }) {
            next_.close_remote();  // a test stream's way of ending one direction
            return {};
        } else {
            error_code ec;
            next_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
            return ec;
        }
    }

    error_code close() override {
        if (closed_) {
            return {};
        }
        closed_ = true;
        if constexpr (requires(Stream & s) { s.close(); }) {
            next_.close();
        } else {
            error_code ec;
            next_.lowest_layer().close(ec);
            return ec;
        }
        return {};
    }

protected:
    void readSomeImpl(asio::mutable_buffer b, IoHandler h) override {
        if (closed_) {
            postResult(std::move(h), {Error::closed, 0});
            return;
        }
        next_.async_read_some(b, std::move(h));
    }

    void writeSomeImpl(const ConstBuffers& b, IoHandler h) override {
        if (closed_) {
            postResult(std::move(h), {Error::closed, 0});
            return;
        }
        next_.async_write_some(b, std::move(h));
    }

private:
    Stream next_;
    bool closed_ = false;
};

}  // namespace vantu::asiox
