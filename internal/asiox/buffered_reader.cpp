/*
 * Buffers reads from a byte stream and hands out lines; readLine searches what is held and calls
 * fill for more, and bytes past the line stay for the next reader.
 */
#include "asiox/buffered_reader.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace vantu::asiox {

BufferedReader::BufferedReader(ByteStream& stream, std::size_t limit)
    : stream_(&stream), buffer_(std::max(limit, ReadSize)) {}

std::span<const std::uint8_t> BufferedReader::buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

asio::awaitable<error_code> BufferedReader::fill() {
    // The request is cut to the space left: with a limit of 6000 and 5000 bytes held, it asks for
    // 1000.
    const std::size_t room = std::min(ReadSize, buffer_.max_size() - buffer_.size());
    if (room == 0) {
        co_return asio::error::no_buffer_space;
    }
    auto into = buffer_.prepare(room);
    auto [ec, n] = co_await stream_->readSome(into);
    buffer_.commit(n);
    if (n > 0) {
        co_return error_code{};
    }
    co_return ec ? ec : error_code(asio::error::eof);
}

asio::awaitable<boost::system::result<std::string>> BufferedReader::readLine() {
    std::size_t scanned = 0;
    // Each round finds the LF or adds bytes; a full buffer ends it with an error.
    for (;;) {
        const auto in = buffered();
        const auto from = in.begin() + static_cast<std::ptrdiff_t>(scanned);
        if (const auto lf = std::find(from, in.end(), std::uint8_t{'\n'}); lf != in.end()) {
            const auto len = static_cast<std::size_t>(lf - in.begin()) + 1;
            std::string line(reinterpret_cast<const char*>(in.data()), len);
            consume(len);
            co_return line;
        }
        // Bytes already searched are skipped in the next round. The position is kept as an index
        // because fill may move the buffer's memory, which would leave iterators into `in`
        // dangling.
        scanned = in.size();
        const error_code ec = co_await fill();
        if (ec) {
            co_return ec;
        }
    }
}

}  // namespace vantu::asiox
