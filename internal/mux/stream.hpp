#pragma once

#include "asiox/context.hpp"
#include "asiox/deadline.hpp"
#include "asiox/notifier.hpp"
#include "mux/mux.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantu::mux {

class Pair;

/// Received chunks in arrival order: a vector with a moving head, so an idle stream holds no
/// allocation for it and a chunk costs nothing beyond its own buffer. Chunks never move their
/// bytes, which lets a stream lend them out while more arrive behind.
class ChunkQueue {
public:
    using Chunk = std::vector<std::uint8_t>;

    bool empty() const { return head_ == items_.size(); }
    Chunk& front() { return items_[head_]; }
    void push_back(Chunk&& c) { items_.push_back(std::move(c)); }
    /// Removes the first chunk and returns it (for reuse of its buffer).
    Chunk pop_front();
    std::vector<Chunk>::const_iterator begin() const {
        return items_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    std::vector<Chunk>::const_iterator end() const { return items_.end(); }

private:
    std::vector<Chunk> items_;
    std::size_t head_ = 0;
};

/// One proxied connection carried over a pair: an ordinary `ByteStream` with read and write
/// deadlines, whose writes become DATA frames within the credit the server grants, and whose
/// reads drain what the pair's reader delivered and return credit.
///
/// | event          | reads                                   | writes            |
/// |----------------|-----------------------------------------|-------------------|
/// | FIN received   | buffered data, then end of input        | still allowed     |
/// | RST received   | buffered data, then "mux: stream reset" | "mux: pair closed" |
/// | `close()`      | buffered data, then end of input        | "mux: pair closed" |
/// | pair closed    | buffered data, then "mux: pair closed"  | "mux: pair closed" |
///
/// Deadlines are the base class's, watched by the stream's own waits (a wait for data, for
/// send window or for room in the pair's queues).
///
/// Thread safety: none; one reading and one writing task at a time, on the pair's loop.
class Stream final : public asiox::ByteStream, public asiox::Lender {
public:
    /// Closes the stream if its owner has not.
    ~Stream() override;

    std::uint64_t id() const { return id_; }
    executor_type get_executor() override;
    /// Sends FIN once; the stream's reads go on. (The frontends never half-close.)
    error_code shutdownSend() override;
    /// Ends the stream: wakes writers, ends reads after the buffered data, forgets the stream
    /// on the pair and sends FIN. Returns at once; a FIN that finds the pair's stream queue
    /// jammed waits in the background and closes the pair after the FIN limit.
    error_code close() override;
    void setReadDeadline(asiox::TimePoint t) override;
    void setWriteDeadline(asiox::TimePoint t) override;
    asio::awaitable<asiox::IoResult> readSome(asio::mutable_buffer b) override;
    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override;
    /// Lends the received chunks themselves (no copy); credit is returned for what is given
    /// back, exactly as for bytes read.
    asiox::Lender* lender() override { return this; }
    asio::awaitable<error_code> lend(asiox::ConstBuffers& view, std::size_t limit) override;
    asio::awaitable<void> giveBack(std::size_t n) override;
    /// Ends when the stream is closed, reset, or its pair closes.
    const asiox::Context& Context() const { return ctx_; }
    /// Bytes of DATA payload the stream may still send.
    std::int64_t sendWindow() const { return sendWin_; }

protected:
    void readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) override;
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override;

private:
    // Only the pair makes streams and feeds them; see `Pair`.
    friend class Pair;
    Stream(std::shared_ptr<Pair> pair, std::uint64_t id);

    /// For a stream whose SYN never went out: the server never heard of it, so closing it
    /// must not send a FIN.
    void abandon() { finDone_ = true; }

    // Called by the pair's reader and close.
    void push(std::span<const std::uint8_t> data);
    void closeEOF();
    void closeErr(error_code e);
    void addWindow(std::int64_t n);
    void wakeWriters();

    asio::awaitable<asiox::IoResult> read(asio::mutable_buffer b);
    /// Waits until a chunk is buffered, the input ended or the read deadline passed; no
    /// error means a chunk is there.
    asio::awaitable<error_code> waitBuffered();
    asio::awaitable<asiox::IoResult> write(asiox::ConstBuffers b);
    asio::awaitable<boost::system::result<std::size_t>> reserve(std::size_t want);
    /// Takes up to `want` bytes (at most one frame's worth) of the send window; 0 when empty.
    std::size_t takeWindow(std::size_t want);
    asio::awaitable<void> flushCredit();
    std::size_t takeBuffered(asio::mutable_buffer b);
    void sendFIN();
    /// Queues `fin` once the stream queue has room; closes the pair after the FIN limit.
    static asio::awaitable<void> finWhenRoom(std::shared_ptr<Pair> pair, OutFrame fin);

    std::shared_ptr<Pair> pair_;
    std::uint64_t id_;
    asiox::Context ctx_;
    // How far the stream has ended, each way:
    bool closeCalled_ = false;  // `close()` has run: later calls do nothing
    bool finDone_ = false;      // the FIN is on its way, or there is none to send (`abandon`)
    bool inputEnded_ = false;   // FIN received or `close()`: reads end after the buffered data
    bool writesEnded_ = false;  // `close()`, `shutdownSend()` or the pair closing: writes fail

    // inbox
    ChunkQueue chunks_;
    std::size_t headOffset_ = 0;  // bytes of the first chunk already read
    error_code err_;
    asiox::Notifier notify_;

    // window
    std::int64_t sendWin_;
    asiox::Notifier winNote_;

    std::int64_t consumed_ = 0;
};

}  // namespace vantu::mux
