#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantu::obfs {

/// A 4096-byte read buffer over a connection: the response head is read through it line by
/// line, and the chunked body then goes on from the bytes it already holds.
///
/// Thread safety: one reading task at a time.
class BufferedReader {
public:
    static constexpr std::size_t bufferSize = 4096;

    /// `s` must outlive the reader.
    explicit BufferedReader(asiox::ByteStream& s) : s_(&s), buf_(bufferSize) {}

    /// The bytes read but not yet consumed.
    std::span<const std::uint8_t> buffered() const { return {buf_.data() + start_, end_ - start_}; }
    void consume(std::size_t n) { start_ += n; }

    /// Reads once from the connection into the free space. Fails with "obfs: header line too
    /// long" when the buffer is already full.
    asio::awaitable<error_code> fill();

    /// Reads one line up to and including LF. A line longer than the buffer fails with
    /// "obfs: header line too long"; end of input before the LF is `eof`.
    asio::awaitable<boost::system::result<std::string>> readLine();

    asiox::ByteStream& stream() { return *s_; }

private:
    asiox::ByteStream* s_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;  // first unread byte
    std::size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace vantu::obfs
