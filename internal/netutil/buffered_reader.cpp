/*
 * Tops up a flat buffer from a stream, one bounded read per call, and shows its unread bytes as a
 * span.
 */
#include "netutil/buffered_reader.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace vantu::netutil {

BufferedReader::BufferedReader(asiox::ByteStream& stream, std::size_t limit)
    : stream_(&stream), buffer_(std::max(limit, ReadSize)) {}

std::span<const std::uint8_t> BufferedReader::buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

asio::awaitable<error_code> BufferedReader::fill() {
    // With a maximum of 6000 and 4096 bytes held, the room is 1904.
    const std::size_t room = std::min(ReadSize, buffer_.max_size() - buffer_.size());
    if (room == 0) {
        co_return asio::error::no_buffer_space;
    }
    auto into = buffer_.prepare(room);
    auto [ec, n] = co_await stream_->readSome(into);
    buffer_.commit(n);
    if (n > 0) {
        // Bytes that arrived count even when the read also reported the end.
        co_return error_code{};
    }
    // An empty read without an error becomes eof, so success means new bytes.
    co_return ec ? ec : error_code(asio::error::eof);
}

}  // namespace vantu::netutil
