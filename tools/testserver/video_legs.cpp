/*
 * Carries a byte stream pair over the buffers of one playback session. The up leg reads what was
 * put in `up`; the down leg appends to `down`, from which buildAhead and takeSegment cut chunks
 * and encode them as transport stream segments with a digest. Both legs and the segment functions
 * share one VideoBuffers and wake each other through its `changed` notifier, so whoever alters the
 * buffers has to notify.
 */
#include "testserver/video_legs.hpp"

#include "asiox/errors.hpp"
#include "video/ts.hpp"

#include <algorithm>
#include <cstring>

namespace vantu::testserver {
namespace {

// One direction of the pair, chosen by `up_`: an up leg only reads and a down leg only writes, and
// the opposite operation ends in operation_not_supported.
class VideoLeg final : public asiox::ByteStream {
public:
    VideoLeg(asio::any_io_executor ex, std::shared_ptr<VideoBuffers> b, bool up)
        : ex_(std::move(ex)), b_(std::move(b)), up_(up) {}
    // Closing marks the shared buffers closed, so destroying one leg also ends the other leg over
    // the same buffers.
    ~VideoLeg() override { close(); }

    executor_type get_executor() override { return ex_; }
    // Reads and writes without a deadline run directly rather than as a task of their own
    // each: the pair moves every segment's bytes through here.
    asio::awaitable<asiox::IoResult> readSome(asio::mutable_buffer b) override {
        // read() waits on `changed` alone and knows no deadline, so a read with one pending has to
        // go through the base class.
        if (!up_ || b.size() == 0 || readDeadlinePending()) {
            co_return co_await ByteStream::readSome(b);
        }
        co_return co_await read(b_, b);
    }
    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override {
        if (up_ || b.count == 0 || writeDeadlinePending()) {
            co_return co_await ByteStream::writeSome(b);
        }
        co_return co_await write(b_, b);
    }
    // Nothing to do for a half close: bytes already written stay in `down` for later segments.
    error_code shutdownSend() override { return {}; }
    error_code close() override {
        b_->close();
        return {};
    }

protected:
    void readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) override {
        if (!up_) {
            postResult(std::move(h), {asio::error::operation_not_supported, 0});
            return;
        }
        asiox::completeWith(ex_, read(b_, b), std::move(h));
    }
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override {
        if (up_) {
            postResult(std::move(h), {asio::error::operation_not_supported, 0});
            return;
        }
        asiox::completeWith(ex_, write(b_, b), std::move(h));
    }

private:
    // Static, with its own shared_ptr, so a waiting read keeps the buffers alive and never touches
    // a leg that may be gone.
    static asio::awaitable<asiox::IoResult> read(std::shared_ptr<VideoBuffers> s,
                                                 asio::mutable_buffer b) {
        for (;;) {
            // Data is looked at before `closed`, so bytes that arrived before the close are still
            // delivered and eof comes only once `up` is empty.
            if (!s->up.empty()) {
                const std::size_t n = std::min(b.size(), s->up.size());
                std::memcpy(b.data(), s->up.data(), n);
                s->up.consume(n);
                s->changed.notifyAll();
                co_return asiox::IoResult{error_code{}, n};
            }
            if (s->closed) {
                co_return asiox::IoResult{asio::error::eof, 0};
            }
            // `changed` serves both directions, so a wake may concern something else; the loop
            // checks the state again.
            const auto woke = co_await asiox::waitAny(asiox::Sources(&s->changed));
            if (woke == asiox::WakeReason::cancelled) {
                co_return asiox::IoResult{asio::error::operation_aborted, 0};
            }
        }
    }

    static asio::awaitable<asiox::IoResult> write(std::shared_ptr<VideoBuffers> s,
                                                  asiox::ConstBuffers b) {
        for (;;) {
            // Unlike read(), the closed check comes first: nothing more is accepted after a close.
            if (s->closed) {
                co_return asiox::IoResult{asiox::Error::closed, 0};
            }
            // The limit is tested before appending, never during it, so a write is taken whole and
            // may overshoot: with 1048575 bytes waiting, a write of 65536 still goes in and leaves
            // 1114111.
            if (s->down.size() < videoDownAhead) {
                std::size_t n = 0;
                for (const auto& piece : b) {
                    s->down.append(static_cast<const char*>(piece.data()), piece.size());
                    n += piece.size();
                }
                s->changed.notifyAll();
                co_return asiox::IoResult{error_code{}, n};
            }
            const auto woke = co_await asiox::waitAny(asiox::Sources(&s->changed));
            if (woke == asiox::WakeReason::cancelled) {
                co_return asiox::IoResult{asio::error::operation_aborted, 0};
            }
        }
    }

    asio::any_io_executor ex_;
    std::shared_ptr<VideoBuffers> b_;
    bool up_;
};

// Encodes the first `n` bytes without removing them; the caller consumes them afterwards. The
// digest covers the encoded body, not the raw bytes.
VideoSegment encodeSegment(const ByteQueue& down, std::size_t n) {
    auto body = std::make_shared<std::string>();
    video::appendTS({reinterpret_cast<const std::uint8_t*>(down.data()), n}, *body);
    std::string digest =
        video::digest({reinterpret_cast<const std::uint8_t*>(body->data()), body->size()});
    return VideoSegment{std::move(body), std::move(digest)};
}

}  // namespace

bool VideoBuffers::buildAhead() {
    if (!canBuildAhead()) {
        return false;
    }
    ready = encodeSegment(down, video::chunkLimit);
    // Only after encoding, since consume may move or clear the storage that data() pointed into.
    down.consume(video::chunkLimit);
    changed.notifyAll();  // room for the pair's writes
    return true;
}

std::optional<VideoSegment> VideoBuffers::takeSegment() {
    std::optional<VideoSegment> out;
    if (ready) {
        // Built from the oldest down bytes, so it comes before anything still in the buffer.
        out = std::move(ready);
        // A moved-from optional still counts as filled; without the reset canBuildAhead would stay
        // false and the emptied segment would be handed out again.
        ready.reset();
    } else if (!down.empty()) {
        // A partial chunk is fine here: with chunkLimit + 10 bytes waiting and nothing built, one
        // call takes chunkLimit and the next takes 10.
        const std::size_t take = std::min(down.size(), video::chunkLimit);
        out = encodeSegment(down, take);
        down.consume(take);
    } else {
        return std::nullopt;
    }
    changed.notifyAll();  // room for the pair's writes and for the next segment ahead
    return out;
}

std::unique_ptr<asiox::ByteStream> newVideoUpLeg(const asio::any_io_executor& ex,
                                                 std::shared_ptr<VideoBuffers> buffers) {
    return std::make_unique<VideoLeg>(ex, std::move(buffers), true);
}

std::unique_ptr<asiox::ByteStream> newVideoDownLeg(const asio::any_io_executor& ex,
                                                   std::shared_ptr<VideoBuffers> buffers) {
    return std::make_unique<VideoLeg>(ex, std::move(buffers), false);
}

}  // namespace vantu::testserver
