/*
 * Serves lines out of a fixed buffer whose unread bytes lie between two offsets, refilling it from
 * the stream when no LF is held.
 */
#include "obfs/buffered_reader.hpp"

#include "obfs/errors.hpp"

#include <algorithm>
#include <cstring>

namespace vantu::obfs {

asio::awaitable<error_code> BufferedReader::fill() {
    // Unread bytes move to the front only once the tail is used up, so most fills copy nothing;
    // this invalidates spans taken earlier.
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (end_ == buf_.size() && start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == buf_.size()) {
        co_return Error::errLineTooLong;
    }
    auto [ec, n] = co_await s_->readSome(asio::buffer(buf_.data() + end_, buf_.size() - end_));
    end_ += n;
    if (n > 0) {
        co_return error_code{};
    }
    co_return ec;
}

asio::awaitable<boost::system::result<std::string>> BufferedReader::readLine() {
    std::size_t scanned = 0;
    // Each round either finds the LF or adds bytes; a full buffer ends it with an error.
    for (;;) {
        auto in = buffered();
        auto it = std::find(in.begin() + static_cast<std::ptrdiff_t>(scanned), in.end(),
                            std::uint8_t{'\n'});
        if (it != in.end()) {
            const auto len = static_cast<std::size_t>(it - in.begin()) + 1;
            std::string line(reinterpret_cast<const char*>(in.data()), len);
            consume(len);
            co_return line;
        }
        // Counted from the first unread byte, so it stays right when fill() moves the data, and
        // bytes already searched are skipped.
        scanned = in.size();
        const error_code ec = co_await fill();
        if (ec) {
            co_return ec;
        }
    }
}

}  // namespace vantu::obfs
