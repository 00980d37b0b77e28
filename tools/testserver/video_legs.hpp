#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/notifier.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantu::testserver {

/// Bytes waiting in order: appended at the back, taken from the front. Taking moves nothing;
/// the taken bytes are dropped when all are taken or when they are at least half of the
/// storage, so each byte is moved at most once on average however small the takes are.
class ByteQueue {
public:
    std::size_t size() const { return data_.size() - start_; }
    bool empty() const { return size() == 0; }
    const char* data() const { return data_.data() + start_; }
    void append(const char* p, std::size_t n) { data_.append(p, n); }
    void append(std::string_view s) { data_.append(s); }
    /// Drops the first `n` bytes (at most `size()`).
    void consume(std::size_t n) {
        start_ += n;
        if (start_ == data_.size()) {
            data_.clear();
            start_ = 0;
        } else if (start_ >= data_.size() - start_) {
            data_.erase(0, start_);
            start_ = 0;
        }
    }

private:
    std::string data_;
    std::size_t start_ = 0;
};

/// The bytes of one playback session between the HTTP side and the pair: what uploads
/// brought and the pair has not read yet, and what the pair wrote and no segment has carried
/// yet.
///
/// Thread safety: none; everything runs on the server's loop.
struct VideoBuffers {
    ByteQueue up;
    ByteQueue down;
    bool closed = false;
    asiox::Notifier changed;

    void close() {
        closed = true;
        changed.notifyAll();
    }
};

/// Most bytes the pair may have written ahead of the segments.
inline constexpr std::size_t videoDownAhead = 1 << 20;

/// The pair's up leg over a session's buffers: reads what uploads brought.
std::unique_ptr<asiox::ByteStream> newVideoUpLeg(const asio::any_io_executor& ex,
                                                 std::shared_ptr<VideoBuffers> buffers);
/// The pair's down leg over a session's buffers: writes wait while `videoDownAhead` bytes
/// are waiting for segments.
std::unique_ptr<asiox::ByteStream> newVideoDownLeg(const asio::any_io_executor& ex,
                                                   std::shared_ptr<VideoBuffers> buffers);

}  // namespace vantu::testserver
