#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/notifier.hpp"
#include "video/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

/// One segment as it goes out: its body (a transport stream) and the body's digest.
struct VideoSegment {
    std::shared_ptr<const std::string> body;
    std::string digest;
};

/// The bytes of one playback session between the HTTP side and the pair: what uploads
/// brought and the pair has not read yet, and what the pair wrote and no segment has carried
/// yet, the next segment perhaps built already.
///
/// Thread safety: none; everything runs on the server's loop.
struct VideoBuffers {
    ByteQueue up;
    ByteQueue down;
    /// The next segment, built from the oldest full chunk of down bytes before its poll came.
    std::optional<VideoSegment> ready;
    bool closed = false;
    asiox::Notifier changed;

    void close() {
        closed = true;
        changed.notifyAll();
    }
    /// Whether `buildAhead` has something to do.
    bool canBuildAhead() const { return !ready && down.size() >= video::chunkLimit; }
    /// Builds `ready` (encoding and digest) from the first full chunk of down bytes, so that a
    /// poll finds it ready to sign and send. Only a full chunk is taken ahead: a poll then gets
    /// exactly the segment it would have got at its own time. Returns whether it built one.
    bool buildAhead();
    /// The segment a poll carries: the one built ahead, else one from the down bytes waiting
    /// now (at most a chunk), else none.
    std::optional<VideoSegment> takeSegment();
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
