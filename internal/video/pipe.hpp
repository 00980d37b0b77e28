#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/notifier.hpp"

#include <memory>
#include <utility>

namespace vantu::video {

namespace detail {
struct PipeState;
}

/// One end of an in-memory synchronous pipe: a write waits until the other end has read
/// every byte of it (or the write's deadline passes, or an end closes), so nothing is
/// buffered between the ends and the writer feels the reader's pace.
///
/// Reads end with `asio::error::eof` once the other end has closed or shut down its sending
/// direction; writes to a closed or shut-down pipe end with "io: read/write on closed pipe";
/// every operation on an end closed by itself ends with "use of closed network connection".
/// Deadlines are handled here rather than by the base class, so that setting one per read
/// (as the upload batching does) costs no extra task.
///
/// Thread safety: none; both ends are used on one event loop.
class PipeEnd final : public asiox::ByteStream {
public:
    PipeEnd(asio::any_io_executor ex, std::shared_ptr<detail::PipeState> state, int side);
    ~PipeEnd() override;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    executor_type get_executor() override { return ex_; }
    /// Runs the read directly: it takes what the writer offers without waiting.
    asio::awaitable<asiox::IoResult> readSome(asio::mutable_buffer b) override { return read(b); }
    void setReadDeadline(asiox::TimePoint t) override;
    void setWriteDeadline(asiox::TimePoint t) override;
    error_code shutdownSend() override;
    error_code close() override;

protected:
    void readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) override;
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override;

private:
    asio::awaitable<asiox::IoResult> read(asio::mutable_buffer b);
    asio::awaitable<asiox::IoResult> write(asiox::ConstBuffers b);

    asio::any_io_executor ex_;
    std::shared_ptr<detail::PipeState> state_;
    int side_;
    asiox::TimePoint rdDeadline_ = asiox::noDeadline;
    asiox::TimePoint wrDeadline_ = asiox::noDeadline;
    asiox::Notifier deadlineChanged_;
};

/// The two ends of a new pipe: the client end (handed to the pair as its connection) and
/// the edge (served by the upload and download pumps).
struct Pipe {
    std::shared_ptr<PipeEnd> client;
    std::shared_ptr<PipeEnd> edge;
};

/// Creates a pipe whose ends run on `ex`.
Pipe newPipe(const asio::any_io_executor& ex);

}  // namespace vantu::video
