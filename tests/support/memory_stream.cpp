/*
 * Imitates a connection in memory. Fed bytes gather in one buffer that reads walk through with a
 * position, while writes are stored at once and never wait. A read with nothing to deliver sleeps
 * on a notifier, which feeding, ending the input and closing all signal.
 */
#include "support/memory_stream.hpp"

#include "asiox/errors.hpp"

#include <algorithm>
#include <cstring>

namespace vantu::testing {

void MemoryStream::feed(const std::vector<std::uint8_t>& bytes) {
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    changed_.notifyAll();
}

void MemoryStream::feed(const std::string& text) {
    feed(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void MemoryStream::feedEOF() {
    eof_ = true;
    changed_.notifyAll();
}

std::vector<std::uint8_t> MemoryStream::written() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes_) {
        all.insert(all.end(), w.begin(), w.end());
    }
    return all;
}

error_code MemoryStream::close() {
    closed_ = true;
    changed_.notifyAll();
    return {};
}

// With failAt 2, operations 0 and 1 pass and every later one fails. Counting happens only while
// failAt is not negative.
bool MemoryStream::failNow() {
    return failAt >= 0 && ops_++ >= failAt;
}

void MemoryStream::readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) {
    asiox::completeWith(ex_, read(b), std::move(h));
}

asio::awaitable<asiox::IoResult> MemoryStream::read(asio::mutable_buffer b) {
    if (failNow()) {
        co_return asiox::IoResult{failure, 0};
    }
    for (;;) {
        // Checked before the data, so closing discards input not yet read. End of input is checked
        // after the data, so fed bytes are delivered first.
        if (closed_) {
            co_return asiox::IoResult{asiox::Error::closed, 0};
        }
        if (readPos_ < input_.size()) {
            // With 10 bytes fed, maxRead 4 and a buffer of 8, successive reads return 4, 4 and 2
            // bytes.
            const std::size_t n = std::min({b.size(), input_.size() - readPos_, maxRead});
            std::memcpy(b.data(), input_.data() + readPos_, n);
            readPos_ += n;
            co_return asiox::IoResult{error_code{}, n};
        }
        if (eof_) {
            co_return asiox::IoResult{asio::error::eof, 0};
        }
        // Waking only means that something changed, so the loop tests every condition again.
        const asiox::WakeReason woke = co_await asiox::waitAny(asiox::Sources(&changed_));
        if (woke == asiox::WakeReason::cancelled) {
            co_return asiox::IoResult{asio::error::operation_aborted, 0};
        }
    }
}

void MemoryStream::writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) {
    if (closed_) {
        postResult(std::move(h), {asiox::Error::closed, 0});
        return;
    }
    if (failNow()) {
        postResult(std::move(h), {failure, 0});
        return;
    }
    // The pieces of a gathered write are joined, so they count as one entry in the record.
    std::vector<std::uint8_t> unit;
    for (const auto& piece : b) {
        const auto* p = static_cast<const std::uint8_t*>(piece.data());
        unit.insert(unit.end(), p, p + piece.size());
    }
    const std::size_t n = unit.size();
    writes_.push_back(std::move(unit));
    postResult(std::move(h), {error_code{}, n});
}

}  // namespace vantu::testing
