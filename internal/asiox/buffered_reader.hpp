#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantu::asiox {

/// A read buffer in front of a connection, so that the few bytes of a handshake or a message
/// head cost few system calls and bytes that arrive after it are never lost: whoever reads
/// on (a body decoder, a parser, a two-way copy) starts from what the buffer holds.
///
/// Each read from the connection asks for at most `ReadSize` bytes, and the buffer holds at
/// most `limit` bytes (never less than `ReadSize`); memory is taken on the first read. It is
/// also a dynamic buffer for Beast's parsers (`http::async_read(stream(), buffer(), parser)`).
///
/// Thread safety: none; one reading task at a time.
class BufferedReader {
public:
    static constexpr std::size_t ReadSize = 4096;

    /// `stream` must outlive the reader.
    explicit BufferedReader(ByteStream& stream, std::size_t limit = ReadSize);

    ByteStream& stream() { return *stream_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    /// The bytes received and not yet consumed.
    std::span<const std::uint8_t> buffered() const;
    void consume(std::size_t n) { buffer_.consume(n); }

    /// Reads once from the connection and appends what arrived. A full buffer gives
    /// `asio::error::no_buffer_space`, the end of the connection `asio::error::eof`; bytes that
    /// arrived count as success even when the read also reported an error.
    asio::awaitable<error_code> fill();

    /// Reads one line up to and including its LF. A line that does not fit the buffer gives
    /// `asio::error::no_buffer_space`; the end of the connection before the LF gives `eof`.
    asio::awaitable<boost::system::result<std::string>> readLine();

    /// Frees the buffer's memory once nothing is held and nothing more will be read through
    /// it (a bridged connection reads the connection directly).
    void release() {
        if (buffer_.size() == 0) {
            buffer_.shrink_to_fit();
        }
    }

private:
    ByteStream* stream_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace vantu::asiox
