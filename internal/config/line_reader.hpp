#pragma once

#include "config/errors.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace vantu::config {

/// Buffered reader of newline-terminated lines from a file descriptor (standard input of the
/// desktop modes). One reader owns a descriptor for the life of the process: bytes read ahead
/// stay in its buffer, so every later line must come through the same reader.
///
/// A line, newline included, must fit the 8192-byte buffer. The reader does not own or close
/// the descriptor.
///
/// Thread safety: none; calls block until a line, the end of input or an error.
class LineReader {
public:
    /// Buffer size; also the longest line, newline included.
    static constexpr std::size_t BufferSize = 8192;

    /// One result of `readLine`.
    struct Line {
        /// The line without its newline (a carriage return before it is kept).
        std::string Text;
        /// True when the input ended before a newline; `Text` then holds the bytes that came
        /// before the end, possibly none.
        bool AtEnd = false;
    };

    explicit LineReader(int fd) : fd_(fd) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    /// Reads up to and including the next newline. Errors: ErrLineTooLong when the buffer fills
    /// without a newline (those bytes are dropped, the next call continues after them), or the
    /// system's errno code when reading fails (buffered bytes are kept).
    boost::system::result<Line> readLine();

    /// Moves up to `max` bytes to `out`: the bytes already buffered when there are any, else
    /// what one read of the descriptor returns (0 at the end of input). It lets a reader
    /// with a line format of its own take over once the lines of this one are done.
    boost::system::result<std::size_t> readSome(char* out, std::size_t max);

    /// Whether bytes are buffered, so that `readSome` would not touch the descriptor.
    bool hasBuffered() const { return end_ > start_; }

    /// The descriptor read from.
    int fd() const { return fd_; }

private:
    int fd_;
    std::array<char, BufferSize> buf_{};
    std::size_t start_ = 0;  // first unread byte
    std::size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace vantu::config
