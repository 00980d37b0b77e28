#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/notifier.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantu::testserver {

/// The bytes of one playback session between the HTTP side and the pair: what uploads
/// brought and the pair has not read yet, and what the pair wrote and no segment has carried
/// yet.
///
/// Thread safety: none; everything runs on the server's loop.
struct VideoBuffers {
    std::string up;
    std::string down;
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
