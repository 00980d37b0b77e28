#include "video/pipe.hpp"

#include "asiox/errors.hpp"

#include <algorithm>
#include <cstring>

namespace vantu::video {

namespace detail {

/// Bytes one side offers the other: the buffers of the write in progress, if any.
struct Direction {
    asiox::ConstBuffers pending;
    std::size_t total = 0;
    std::size_t consumed = 0;
    bool writing = false;
    bool shutdown = false;  // the writing side will send no more
    asiox::Notifier changed;
};

struct PipeState {
    Direction dir[2];  // dir[s] is written by side s and read by the other side
    bool closed[2] = {false, false};
};

}  // namespace detail

namespace {

bool passed(asiox::TimePoint t) {
    return t != asiox::noDeadline && asiox::Clock::now() >= t;
}

// Copies up to `b.size()` bytes of the write in progress, from where the reader left off.
std::size_t take(detail::Direction& d, asio::mutable_buffer b) {
    std::size_t skip = d.consumed;
    std::size_t copied = 0;
    auto* out = static_cast<std::uint8_t*>(b.data());
    for (const auto& piece : d.pending) {
        if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
        }
        const std::size_t n = std::min(piece.size() - skip, b.size() - copied);
        std::memcpy(out + copied, static_cast<const std::uint8_t*>(piece.data()) + skip, n);
        copied += n;
        skip = 0;
        if (copied == b.size()) {
            break;
        }
    }
    d.consumed += copied;
    return copied;
}

// What a read by `side` gets without waiting: bytes of the other side's write, its end, or
// nothing yet.
std::optional<asiox::IoResult> readNow(detail::PipeState& st, int side, asio::mutable_buffer b) {
    auto& d = st.dir[1 - side];
    if (st.closed[side]) {
        return asiox::IoResult{asiox::Error::closed, 0};
    }
    if (d.writing && d.consumed < d.total) {
        const std::size_t n = take(d, b);
        if (d.consumed == d.total) {
            d.changed.notifyAll();
        }
        return asiox::IoResult{error_code{}, n};
    }
    if (d.shutdown || st.closed[1 - side]) {
        return asiox::IoResult{asio::error::eof, 0};
    }
    return std::nullopt;
}

}  // namespace

PipeEnd::PipeEnd(asio::any_io_executor ex, std::shared_ptr<detail::PipeState> state, int side)
    : ex_(std::move(ex)), state_(std::move(state)), side_(side) {}

PipeEnd::~PipeEnd() {
    close();
}

Pipe newPipe(const asio::any_io_executor& ex) {
    auto state = std::make_shared<detail::PipeState>();
    return Pipe{std::make_shared<PipeEnd>(ex, state, 0), std::make_shared<PipeEnd>(ex, state, 1)};
}

void PipeEnd::setReadDeadline(asiox::TimePoint t) {
    rdDeadline_ = t;
    deadlineChanged_.notifyAll();
}

void PipeEnd::setWriteDeadline(asiox::TimePoint t) {
    wrDeadline_ = t;
    deadlineChanged_.notifyAll();
}

error_code PipeEnd::shutdownSend() {
    auto& d = state_->dir[side_];
    if (!d.shutdown) {
        d.shutdown = true;
        d.changed.notifyAll();
    }
    return {};
}

error_code PipeEnd::close() {
    if (!state_->closed[side_]) {
        state_->closed[side_] = true;
        state_->dir[0].changed.notifyAll();
        state_->dir[1].changed.notifyAll();
        deadlineChanged_.notifyAll();
    }
    return {};
}

void PipeEnd::readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) {
    // What the writer offers is taken at once, without a task.
    if (auto r = readNow(*state_, side_, b)) {
        postResult(std::move(h), *r);
        return;
    }
    asiox::completeWith(ex_, read(b), std::move(h));
}

void PipeEnd::writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) {
    asiox::completeWith(ex_, write(b), std::move(h));
}

asio::awaitable<asiox::IoResult> PipeEnd::read(asio::mutable_buffer b) {
    if (b.size() == 0) {
        co_return asiox::IoResult{error_code{}, 0};
    }
    // The state outlives this coroutine even if the end is destroyed meanwhile.
    const std::shared_ptr<detail::PipeState> st = state_;
    auto& d = st->dir[1 - side_];
    for (;;) {
        if (auto r = readNow(*st, side_, b)) {
            co_return *r;
        }
        if (passed(rdDeadline_)) {
            co_return asiox::IoResult{asiox::Error::ioTimeout, 0};
        }
        const asiox::WakeReason woke =
            co_await asiox::waitAny(asiox::Sources(&d.changed, &deadlineChanged_), rdDeadline_);
        if (woke == asiox::WakeReason::cancelled) {
            co_return asiox::IoResult{asio::error::operation_aborted, 0};
        }
    }
}

asio::awaitable<asiox::IoResult> PipeEnd::write(asiox::ConstBuffers b) {
    const std::shared_ptr<detail::PipeState> st = state_;
    auto& d = st->dir[side_];
    if (st->closed[side_]) {
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    if (d.shutdown || st->closed[1 - side_]) {
        co_return asiox::IoResult{asiox::Error::closedPipe, 0};
    }
    if (passed(wrDeadline_)) {
        co_return asiox::IoResult{asiox::Error::ioTimeout, 0};
    }
    d.pending = b;
    d.total = b.size();
    d.consumed = 0;
    d.writing = true;
    d.changed.notifyAll();
    error_code ec;
    for (;;) {
        if (d.consumed == d.total) {
            break;
        }
        if (st->closed[side_]) {
            ec = asiox::Error::closed;
            break;
        }
        if (st->closed[1 - side_]) {
            ec = asiox::Error::closedPipe;
            break;
        }
        if (passed(wrDeadline_)) {
            ec = asiox::Error::ioTimeout;
            break;
        }
        const asiox::WakeReason woke =
            co_await asiox::waitAny(asiox::Sources(&d.changed, &deadlineChanged_), wrDeadline_);
        if (woke == asiox::WakeReason::cancelled) {
            ec = asio::error::operation_aborted;
            break;
        }
    }
    const std::size_t n = d.consumed;
    d.writing = false;
    d.pending = {};
    d.total = 0;
    d.consumed = 0;
    co_return asiox::IoResult{ec, n};
}

}  // namespace vantu::video
