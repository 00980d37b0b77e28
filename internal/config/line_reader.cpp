/*
 * Splits a descriptor's byte stream into lines through one fixed buffer, whose unread part lies
 * between start_ and end_. readLine searches that part before it reads more, and readSome drains
 * it before touching the descriptor, so a caller can switch between them without losing bytes.
 */
#include "config/line_reader.hpp"

#include <boost/system/system_category.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vantu::config {

boost::system::result<LineReader::Line> LineReader::readLine() {
    int interrupts = 0;
    // Each pass either returns or grows the buffered data by at least one byte, so the loop
    // runs at most BufferSize + a bounded number of interrupted reads.
    while (true) {
        const char* first = buf_.data() + start_;
        const char* last = buf_.data() + end_;
        if (const char* nl = std::find(first, last, '\n'); nl != last) {
            Line line{std::string(first, nl), false};
            start_ += static_cast<std::size_t>(nl - first) + 1;
            return line;
        }
        if (end_ - start_ == BufferSize) {
            start_ = end_ = 0;
            return error_code(Error::ErrLineTooLong);
        }
        // Moving the unread bytes to the front makes room. With start_ at 8000 and end_ at 8192
        // the read length would otherwise be 0, and its result would look like the end of input.
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        const ssize_t n = ::read(fd_, buf_.data() + end_, BufferSize - end_);
        if (n < 0) {
            // Up to 99 interrupted reads are retried; the 100th returns EINTR with the buffer
            // intact.
            if (errno == EINTR && ++interrupts < 100) {
                continue;
            }
            return error_code(errno, boost::system::system_category());
        }
        if (n == 0) {
            Line line{std::string(buf_.data() + start_, buf_.data() + end_), true};
            start_ = end_ = 0;
            return line;
        }
        end_ += static_cast<std::size_t>(n);
    }
}

boost::system::result<std::size_t> LineReader::readSome(char* out, std::size_t max) {
    if (hasBuffered()) {
        const std::size_t n = std::min(max, end_ - start_);
        std::memcpy(out, buf_.data() + start_, n);
        start_ += n;
        if (start_ == end_) {
            start_ = end_ = 0;
        }
        return n;
    }
    const ssize_t n = ::read(fd_, out, max);
    if (n < 0) {
        return error_code(errno, boost::system::system_category());
    }
    return static_cast<std::size_t>(n);
}

}  // namespace vantu::config
