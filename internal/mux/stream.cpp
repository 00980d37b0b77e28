/*
 * Carries one byte stream over a shared pair. Received payloads queue as chunks that reads copy
 * out or lend, while writes cut their bytes into DATA frames, each paid for from the send window
 * before it is queued. Consumed bytes add up and go back to the server as credit in WND frames.
 * Waits are loops that check the state, sleep on a notifier (`notify_` for input, `winNote_` for
 * output) and check again, so a state change must come with its notification. Closing ends both
 * directions and queues at most one FIN.
 */
#include "mux/stream.hpp"

#include "asiox/errors.hpp"
#include "asiox/wait.hpp"
#include "mux/errors.hpp"
#include "mux/pair.hpp"
#include "mux/payload_pool.hpp"
#include "textx/big_endian.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

namespace vantu::mux {

// The queue must not be empty. The used front is dropped once it is at least half of the vector:
// with 128 items and `head_` at 64, 64 slots are erased and 64 move down. Moving a chunk keeps its
// bytes at the same address, so lent views stay valid.
ChunkQueue::Chunk ChunkQueue::pop_front() {
    Chunk c = std::move(items_[head_]);
    ++head_;
    if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
    } else if (head_ >= 64 && 2 * head_ >= items_.size()) {
        // A queue that never runs empty drops its used front now and then.
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return c;
}

using asiox::Clock;
using asiox::IoResult;
using asiox::Stops;
using asiox::WaitStatus;

Stream::Stream(std::shared_ptr<Pair> pair, std::uint64_t id)
    : ByteStream(Deadlines::watched),
      pair_(std::move(pair)),
      id_(id),
      ctx_(asiox::Context::background(pair_->executor())),
      sendWin_(proto::InitialStreamWindow) {}

Stream::~Stream() {
    // Does nothing more when the owner has already closed the stream.
    close();
}

Stream::executor_type Stream::get_executor() {
    return pair_->executor();
}

// A wait in progress follows the deadline as it is set: waits re-read the deadline after
// every wake-up, so a deadline made while one waits wakes it once, and later changes reach
// it through the deadline's own signal.
void Stream::setReadDeadline(asiox::TimePoint t) {
    // Taken before the base call, because afterwards a deadline made just now looks like an old
    // one.
    const bool made = readDeadline() != nullptr;
    ByteStream::setReadDeadline(t);
    if (!made && readDeadline() != nullptr) {
        notify_.notifyAll();
    }
}

void Stream::setWriteDeadline(asiox::TimePoint t) {
    const bool made = writeDeadline() != nullptr;
    ByteStream::setWriteDeadline(t);
    if (!made && writeDeadline() != nullptr) {
        winNote_.notifyAll();
    }
}

// --- inbox, fed by the pair's reader ---

void Stream::push(std::span<const std::uint8_t> data) {
    // Data that arrives after the end or an error is dropped, so reads can rely on the end being
    // final.
    if (inputEnded_ || err_) {
        return;
    }
    // An empty chunk would pass for buffered data and make a read return 0 bytes without an error.
    if (!data.empty()) {
        chunks_.push_back(PayloadPool::copyOf(data));
    }
    notify_.notifyAll();
}

void Stream::closeEOF() {
    inputEnded_ = true;
    notify_.notifyAll();
}

void Stream::closeErr(error_code e) {
    // The first error is kept; later ones only wake the readers.
    if (!err_) {
        err_ = e;
    }
    notify_.notifyAll();
}

void Stream::addWindow(std::int64_t n) {
    sendWin_ += n;
    winNote_.notifyAll();
}

void Stream::wakeWriters() {
    // Cancelling the context also ends pushes that wait for room in the pair's queues, which
    // `winNote_` does not reach.
    ctx_.cancel();
    writesEnded_ = true;
    winNote_.notifyAll();
}

// Needs a buffered chunk. With a chunk of 1000 bytes and room for 600, the first call returns 600
// and leaves `headOffset_` at 600; the next returns 400 and recycles the chunk.
std::size_t Stream::takeBuffered(asio::mutable_buffer b) {
    // One call never returns bytes of more than one chunk.
    auto& head = chunks_.front();
    const std::size_t n = std::min(b.size(), head.size() - headOffset_);
    std::memcpy(b.data(), head.data() + headOffset_, n);
    headOffset_ += n;
    if (headOffset_ == head.size()) {
        PayloadPool::recycle(chunks_.pop_front());
        headOffset_ = 0;
    }
    return n;
}

namespace {

// Stands in for a deadline that is not set: never set, so waiting on it costs nothing.
asiox::Event& neverSet() {
    thread_local asiox::Event never;
    return never;
}

}  // namespace

std::size_t Stream::takeWindow(std::size_t want) {
    // Checked while still signed: a negative window cast to `std::size_t` would become a huge
    // grant.
    if (sendWin_ <= 0) {
        return 0;
    }
    const auto n = std::min<std::int64_t>(
        {sendWin_, static_cast<std::int64_t>(want), std::int64_t{proto::MaxFramePayload}});
    sendWin_ -= n;
    return static_cast<std::size_t>(n);
}

// --- reading ---

void Stream::readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) {
    asiox::completeWith(pair_->executor(), read(b), std::move(h));
}

// Plain functions: the read or write coroutine is the only frame.
asio::awaitable<IoResult> Stream::readSome(asio::mutable_buffer b) {
    return read(b);
}

asio::awaitable<IoResult> Stream::writeSome(asiox::ConstBuffers b) {
    return write(b);
}

asio::awaitable<error_code> Stream::waitBuffered() {
    // Holding the event itself keeps it alive during the wait, and comparing it later shows
    // whether the deadline got a new one.
    std::shared_ptr<asiox::Event> deadline =
        readDeadline() != nullptr ? readDeadline()->signal() : std::shared_ptr<asiox::Event>();
    for (;;) {
        // Buffered data comes before everything else, so it is delivered even after an error, the
        // end or a passed deadline.
        if (!chunks_.empty()) {
            co_return error_code{};
        }
        // The error takes precedence over the end of data.
        if (err_) {
            co_return err_;
        }
        if (inputEnded_) {
            co_return error_code(asio::error::eof);
        }
        if (deadline && deadline->isSet()) {
            co_return error_code(Error::errTimeout);
        }
        // Nothing suspends between the checks above and this wait, so no change on the pair's loop
        // can slip in between unnoticed.
        asiox::Waiter waiter(pair_->executor());
        waiter.subscribe(notify_);
        if (deadline) {
            waiter.subscribe(deadline->notifier());
        }
        const asiox::WakeReason woke = co_await waiter.wait();
        if (woke == asiox::WakeReason::cancelled) {
            co_return error_code(asio::error::operation_aborted);
        }
        if (readDeadline() != nullptr && readDeadline()->signal() != deadline) {
            deadline = readDeadline()->signal();  // the deadline was set anew meanwhile
        }
    }
}

asio::awaitable<IoResult> Stream::read(asio::mutable_buffer b) {
    // Without this, an empty buffer would wait for data it cannot take.
    if (b.size() == 0) {
        co_return IoResult{error_code{}, 0};
    }
    // A balance this high was left by a flush that could not queue its frame. It is retried before
    // waiting, since the server may be out of credit and send nothing until it arrives.
    if (consumed_ >= creditThreshold) {
        co_await flushCredit();
    }
    const error_code ec = co_await waitBuffered();
    if (ec) {
        co_return IoResult{ec, 0};
    }
    const std::size_t n = takeBuffered(b);
    consumed_ += static_cast<std::int64_t>(n);
    if (consumed_ >= creditThreshold) {
        co_await flushCredit();
    }
    co_return IoResult{error_code{}, n};
}

asio::awaitable<error_code> Stream::lend(asiox::ConstBuffers& view, std::size_t limit) {
    // On an error the caller sees an empty view.
    view.count = 0;
    if (consumed_ >= creditThreshold) {
        co_await flushCredit();
    }
    const error_code ec = co_await waitBuffered();
    if (ec) {
        co_return ec;
    }
    // Chunks stay where they are until given back: the reader only appends behind them.
    std::size_t offset = headOffset_;
    std::size_t total = 0;
    for (const auto& chunk : chunks_) {
        if (view.count == asiox::ConstBuffers::max || total >= limit) {
            break;
        }
        // Only the first chunk starts at an offset. With chunks of 1000 and 3000 bytes,
        // `headOffset_` 400 and limit 2000, the view gets 600 and then 1400 bytes. Nothing is
        // consumed here: lending again before `giveBack` yields the same bytes.
        const std::size_t n = std::min(chunk.size() - offset, limit - total);
        view.items[view.count++] = asio::const_buffer(chunk.data() + offset, n);
        total += n;
        offset = 0;
    }
    co_return error_code{};
}

asio::awaitable<void> Stream::giveBack(std::size_t n) {
    // Credit counts `n` in full, so `n` must not exceed what was lent.
    consumed_ += static_cast<std::int64_t>(n);
    while (n > 0 && !chunks_.empty()) {
        auto& head = chunks_.front();
        const std::size_t take = std::min(n, head.size() - headOffset_);
        headOffset_ += take;
        n -= take;
        if (headOffset_ == head.size()) {
            // Views into this chunk end here, as its buffer may be reused.
            PayloadPool::recycle(chunks_.pop_front());
            headOffset_ = 0;
        }
    }
    if (consumed_ >= creditThreshold) {
        co_await flushCredit();
    }
}

asio::awaitable<void> Stream::flushCredit() {
    if (consumed_ < creditThreshold) {
        co_return;
    }
    OutFrame wnd;
    wnd.id = id_;
    wnd.type = proto::FrameWND;
    textx::appendBE32(wnd.payload, static_cast<std::uint32_t>(consumed_));
    Stops stops(pair_->Done(), ctx_,
                readDeadline() != nullptr ? *readDeadline()->signal() : neverSet());
    // The common case queues at once and needs neither a wait nor a deadline object.
    if (pair_->control().tryPush(wnd, stops)) {
        consumed_ = 0;
        co_return;
    }
    // A wait for room ends on the read deadline, also one set while it waits: a queue wait
    // cannot follow a change of its stops, so the deadline is made (as none) first.
    const std::shared_ptr<asiox::Event> deadline = makeReadDeadline().signal();
    const WaitStatus st =
        co_await pair_->control().push(wnd, Stops(pair_->Done(), ctx_, *deadline));
    // Only credit that was queued is forgotten; otherwise the next read tries again.
    if (st) {
        // Zeroing loses nothing because only one reading task runs at a time: no bytes are
        // consumed while the push waits.
        consumed_ = 0;
    }
}

// --- writing ---

void Stream::writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) {
    asiox::completeWith(pair_->executor(), write(b), std::move(h));
}

asio::awaitable<boost::system::result<std::size_t>> Stream::reserve(std::size_t want) {
    std::shared_ptr<asiox::Event> deadline =
        writeDeadline() != nullptr ? writeDeadline()->signal() : nullptr;
    for (;;) {
        // Unlike reads, a passed deadline wins here even if window is available.
        if (deadline && deadline->isSet()) {
            co_return Error::errTimeout;
        }
        if (writesEnded_) {
            co_return Error::errClosed;
        }
        if (const std::size_t n = takeWindow(want)) {
            co_return n;
        }
        asiox::Waiter waiter(pair_->executor());
        waiter.subscribe(winNote_);
        if (deadline) {
            waiter.subscribe(deadline->notifier());
        }
        waiter.subscribe(ctx_.doneNotifier());
        const asiox::WakeReason woke = co_await waiter.wait();
        if (woke == asiox::WakeReason::cancelled) {
            co_return error_code(asio::error::operation_aborted);
        }
        // `shutdownSend` leaves the context alone; a writer it wakes finds `writesEnded_` on the
        // next round.
        if (ctx_.isDone()) {
            co_return Error::errClosed;
        }
        if (writeDeadline() != nullptr && writeDeadline()->signal() != deadline) {
            deadline = writeDeadline()->signal();
        }
    }
}

asio::awaitable<IoResult> Stream::write(asiox::ConstBuffers b) {
    // Counts only bytes whose frames were queued, and is returned along with an error, so the
    // caller knows how much went out.
    std::size_t total = 0;
    const std::size_t size = b.size();
    std::size_t piece = 0;        // index into b
    std::size_t pieceOffset = 0;  // bytes of b.items[piece] already sent
    while (total < size) {
        // Window that is there is taken at once; only a wait for more needs `reserve`.
        const bool timedOut = writeDeadline() != nullptr && writeDeadline()->passed();
        // Zero also covers ended writes and a passed deadline, which leaves the choice of error to
        // `reserve`.
        std::size_t n = writesEnded_ || timedOut ? 0 : takeWindow(size - total);
        if (n == 0) {
            auto reserved = co_await reserve(size - total);
            if (!reserved) {
                co_return IoResult{reserved.error(), total};
            }
            n = *reserved;
        }
        OutFrame data;
        data.id = id_;
        data.type = proto::FrameDATA;
        data.payload =
            n == proto::MaxFramePayload ? PayloadPool::empty() : std::vector<std::uint8_t>();
        data.payload.reserve(n);
        // Gathers one frame across pieces. With pieces of 100 and 300 bytes and `n` 250, it copies
        // 100, then 150, and the next frame resumes at offset 150 of the second piece. Empty
        // pieces are stepped over.
        for (std::size_t copied = 0; copied < n;) {
            const auto& src = b.items[piece];
            const std::size_t take = std::min(n - copied, src.size() - pieceOffset);
            const auto* from = static_cast<const std::uint8_t*>(src.data()) + pieceOffset;
            data.payload.insert(data.payload.end(), from, from + take);
            copied += take;
            pieceOffset += take;
            if (pieceOffset == src.size()) {
                ++piece;
                pieceOffset = 0;
            }
        }
        // The default status counts as success, which is what a successful `tryPush` leaves in
        // place.
        WaitStatus st{};
        std::shared_ptr<asiox::Event> deadline;
        if (!pair_->outbound().tryPush(
                data,
                Stops(pair_->Done(), ctx_,
                      writeDeadline() != nullptr ? *writeDeadline()->signal() : neverSet()))) {
            // A wait for room ends on the write deadline, also one set while it waits.
            deadline = makeWriteDeadline().signal();
            st = co_await pair_->outbound().push(data, Stops(pair_->Done(), ctx_, *deadline));
        }
        if (!st) {
            if (deadline && st.stoppedBy(*deadline)) {
                addWindow(static_cast<std::int64_t>(n));  // the chunk never left: give it back
                co_return IoResult{Error::errTimeout, total};
            }
            if (st.kind == WaitStatus::cancelled) {
                co_return IoResult{asio::error::operation_aborted, total};
            }
            co_return IoResult{Error::errClosed, total};
        }
        total += n;
    }
    co_return IoResult{error_code{}, total};
}

// --- closing ---

asio::awaitable<void> Stream::finWhenRoom(std::shared_ptr<Pair> pair, OutFrame fin) {
    // Works on the pair alone, since the stream may be gone by now. The stream's context cannot be
    // a stop here: `close()` has already cancelled it.
    const WaitStatus st = co_await pair->outbound().push(fin, Stops(pair->Done()),
                                                         Clock::now() + pair->timing().finTimeout);
    if (st.kind == WaitStatus::timedOut) {
        pair->close(Error::errStreamClose);
    }
}

void Stream::sendFIN() {
    if (finDone_) {
        return;
    }
    // Set before queueing, so `close()` after `shutdownSend()` sends no second FIN, even while the
    // first still waits for room.
    finDone_ = true;
    OutFrame fin;
    fin.id = id_;
    fin.type = proto::FrameFIN;
    // A closed pair needs no FIN.
    if (pair_->Done().isSet() || pair_->outbound().tryPush(fin)) {
        return;
    }
    pair_->spawn(finWhenRoom(pair_, std::move(fin)));
}

error_code Stream::shutdownSend() {
    // The context stays alive, because reads go on and their credit pushes would stop with it.
    writesEnded_ = true;
    winNote_.notifyAll();
    sendFIN();
    return {};
}

error_code Stream::close() {
    if (closeCalled_) {
        return {};
    }
    closeCalled_ = true;
    // Writes end before the FIN is queued, so no new DATA frame can follow it.
    wakeWriters();
    // Sets no error and keeps the chunks, so reads drain them and then see the end of input.
    closeEOF();
    pair_->removeStream(id_);
    sendFIN();
    return {};
}

}  // namespace vantu::mux
