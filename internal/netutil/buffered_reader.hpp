#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantu::netutil {

/// A read buffer in front of a connection, so that the few bytes of a handshake cost few
/// system calls and bytes that arrived after a request are never lost.
///
/// Each read from the connection asks for at most `ReadSize` bytes. The buffer holds at most
/// `limit` bytes: the SOCKS5 handshake keeps it at `ReadSize`; an HTTP connection lets it grow
/// only while one request's header is larger than that, up to the header limit.
///
/// It is Beast's dynamic buffer for parsing (`http::async_read(stream(), buffer(), parser)`),
/// and the first source of `Bridge`, which sends what it holds before reading the connection.
///
/// Thread safety: none; all use is on the connection's event loop.
class BufferedReader {
public:
    static constexpr std::size_t ReadSize = 4096;

    explicit BufferedReader(asiox::ByteStream& stream, std::size_t limit = ReadSize);

    asiox::ByteStream& stream() { return *stream_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    /// The bytes received and not yet consumed.
    std::span<const std::uint8_t> buffered() const;
    void consume(std::size_t n) { buffer_.consume(n); }

    /// Reads once from the connection and appends what arrived. A full buffer gives
    /// `asio::error::no_buffer_space`, the end of the connection `asio::error::eof`.
    asio::awaitable<error_code> fill();

    /// Frees the buffer's memory once nothing is held and nothing more will be read through
    /// it (a bridged connection reads the connection directly).
    void release() {
        if (buffer_.size() == 0) {
            buffer_.shrink_to_fit();
        }
    }

private:
    asiox::ByteStream* stream_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace vantu::netutil
