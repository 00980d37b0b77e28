#pragma once

#include "asiox/asio.hpp"
#include "asiox/deadline.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

namespace vantu::asiox {

/// The result of one read or write: error and bytes moved.
using IoResult = std::tuple<error_code, std::size_t>;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

/// Up to `max` buffers of one gathered write, so that a layer can put a header, a payload and
/// a trailer on the wire in one call without copying them together.
struct ConstBuffers {
    static constexpr std::size_t max = 8;
    std::array<asio::const_buffer, max> items{};
    std::size_t count = 0;

    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
    std::size_t size() const;
    /// The same list without its first `n` bytes.
    ConstBuffers after(std::size_t n) const;

    template <class... B>
    static ConstBuffers of(const B&... b) {
        static_assert(sizeof...(B) <= max);
        ConstBuffers out;
        ((out.items[out.count++] = asio::const_buffer(b)), ...);
        return out;
    }
};

/// Lending, a capability some streams offer (`ByteStream::lender`): a stream that keeps
/// received data in buffers of its own hands them out instead of copying them into the
/// reader's. `lend` waits like a read and then fills `view` with pieces of buffered data (at
/// most `limit` bytes); they stay valid until `giveBack(n)`, which marks the first `n` bytes
/// of them as read.
class Lender {
public:
    virtual asio::awaitable<error_code> lend(ConstBuffers& view, std::size_t limit) = 0;
    virtual asio::awaitable<void> giveBack(std::size_t n) = 0;

protected:
    ~Lender() = default;
};

/// A connection: the one byte-stream abstraction that TCP sockets, multiplexed streams, leg
/// wrappers, the video pipe and TLS all model. It satisfies Asio's AsyncReadStream and
/// AsyncWriteStream, so Asio's and Beast's algorithms run over it.
///
/// Rules every implementation follows: at most one read and one write outstanding at a
/// time; end of stream is `asio::error::eof`; half-close goes through `shutdownSend()`;
/// after `close()` every call fails with "use of closed network connection".
///
/// Deadlines are per direction, may be set at any time (also while an operation waits) and
/// make waiting operations fail with "i/o timeout"; the zero time means none. The base class
/// keeps them for every stream and, unless the stream watches them in its own waits
/// (`Deadlines::watched`), races each waiting operation against them.
///
/// Cancellation: read and write support per-operation cancellation where the implementation
/// does (TCP sockets and coroutine-based streams do); a cancelled operation may leave the
/// stream unusable, so callers close it afterwards.
///
/// An implementation provides the executor, one read and one write (`readSomeImpl` and
/// `writeSomeImpl`), `shutdownSend` and `close`; everything else has a default. A stream that
/// can often move bytes without waiting, or that is a coroutine itself, overrides
/// `readSome`/`writeSome` as well, so that they finish or run directly. A stream over another
/// one derives from `LayeredStream` (asiox/layered_stream.hpp) instead.
class ByteStream {
public:
    using executor_type = asio::any_io_executor;

    virtual ~ByteStream();
    virtual executor_type get_executor() = 0;

    // --- the core: every stream ---

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                startRead(b, IoHandler(std::move(handler)));
            },
            token, firstNonEmpty(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                startWrite(b, IoHandler(std::move(handler)));
            },
            token, gather(buffers));
    }

    /// One read and one write as coroutines. They behave like `async_read_some` and
    /// `async_write_some` (same results, deadlines and cancellation) but finish without a
    /// trip through the event loop when the stream can move bytes at once, and let streams
    /// that are coroutines themselves run directly. Copy loops and framing layers use these.
    virtual asio::awaitable<IoResult> readSome(asio::mutable_buffer b);
    virtual asio::awaitable<IoResult> writeSome(ConstBuffers b);

    /// Writes each of `units` whole and in order, in as few calls to the layer below as it
    /// allows. A layer that frames its writes (chunks, compressed blocks) frames every unit on
    /// its own, exactly as if each unit had been written alone; an empty unit puts nothing on
    /// the wire. Returns the error and how many units, counted from the first, went out
    /// whole. The default joins units that lie back to back in memory and writes them with
    /// `writeAll` (so through `writeSome`).
    virtual asio::awaitable<IoResult> writeUnits(std::span<const asio::const_buffer> units);

    virtual void setReadDeadline(TimePoint t);
    virtual void setWriteDeadline(TimePoint t);
    void setDeadline(TimePoint t) {
        setReadDeadline(t);
        setWriteDeadline(t);
    }

    /// Ends the sending direction; reads go on.
    virtual error_code shutdownSend() = 0;
    /// Closes both directions; waiting operations end with an error. Idempotent.
    virtual error_code close() = 0;
    /// Closes like `close`, but so that the peer sees an error instead of an orderly end
    /// where the connection can tell them apart (a TCP reset). Does nothing once closed.
    virtual error_code abort() { return close(); }

    // --- optional capabilities: by default a stream has none ---

    /// The stream's lending face, or nothing when it cannot lend (see `Lender`).
    virtual Lender* lender() { return nullptr; }

    /// Writes as much of `units` as the stream takes at once, without waiting, and returns
    /// the error and the bytes written (none when the stream takes nothing right now).
    /// Nothing means the stream writes only through `writeUnits`: a layer that frames its
    /// writes, or a write deadline pending. Only a stream that puts its units on the wire as
    /// their bytes back to back implements it, so that the rest of a unit cut short can
    /// follow in a later write without changing what the peer sees.
    virtual std::optional<IoResult> tryWriteUnits(std::span<const asio::const_buffer> /*units*/) {
        return std::nullopt;
    }

    /// Waits until a read would not wait (data, end of stream or an error is there), without
    /// a buffer: a copier that is idle holds none. (Rarely, after a stale wake-up of the event
    /// loop, the read that follows still waits.) Streams that cannot wait this way return
    /// `operation_not_supported` at once, as do streams with a read deadline pending.
    virtual asio::awaitable<error_code> waitReadable();

    /// The local IP address of the underlying TCP connection, when there is one.
    virtual std::optional<asio::ip::address> localAddress() const { return std::nullopt; }

protected:
    /// Who makes waiting operations end at a deadline.
    enum class Deadlines {
        raced,    // the base class, by racing each waiting operation against the deadline
        watched,  // the stream's own waits, which watch `readDeadline()`/`writeDeadline()`
    };

    explicit ByteStream(Deadlines deadlines = Deadlines::raced) : deadlines_(deadlines) {}

    /// Starts one read into `b` (never empty). Completes `h` exactly once.
    virtual void readSomeImpl(asio::mutable_buffer b, IoHandler h) = 0;
    /// Starts one gathered write (never empty). Completes `h` exactly once.
    virtual void writeSomeImpl(const ConstBuffers& b, IoHandler h) = 0;

    /// True while a read deadline is set and not yet cleared.
    bool readDeadlinePending() const {
        return readDeadline_ && readDeadline_->when() != noDeadline;
    }
    /// True while a write deadline is set and not yet cleared.
    bool writeDeadlinePending() const {
        return writeDeadline_ && writeDeadline_->when() != noDeadline;
    }
    /// Each direction's deadline; nothing while none was ever set (most streams never set
    /// one, so it is made on first use).
    Deadline* readDeadline() const { return readDeadline_.get(); }
    Deadline* writeDeadline() const { return writeDeadline_.get(); }
    /// The deadline, made first (as none) where there is none yet: for a wait that has to
    /// follow a deadline set while it waits.
    Deadline& makeReadDeadline();
    Deadline& makeWriteDeadline();

    /// Completes `h` with `r` from the executor, never from inside the initiating call.
    void postResult(IoHandler h, IoResult r);

    /// `readSomeImpl`/`writeSomeImpl` as awaitables, with no deadline of their own.
    asio::awaitable<IoResult> implRead(asio::mutable_buffer b);
    asio::awaitable<IoResult> implWrite(ConstBuffers b);

private:
    /// True when waiting operations race a deadline of this class's.
    bool racesRead() const { return deadlines_ == Deadlines::raced && readDeadlinePending(); }
    bool racesWrite() const { return deadlines_ == Deadlines::raced && writeDeadlinePending(); }
    void startRead(asio::mutable_buffer b, IoHandler h);
    void startWrite(const ConstBuffers& b, IoHandler h);
    asio::awaitable<IoResult> readRace(asio::mutable_buffer b, std::shared_ptr<Event> deadline);
    asio::awaitable<IoResult> writeRace(ConstBuffers b, std::shared_ptr<Event> deadline);

    template <class MutableBufferSequence>
    static asio::mutable_buffer firstNonEmpty(const MutableBufferSequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() != 0) {
                return b;
            }
        }
        return {};
    }

    template <class ConstBufferSequence>
    static ConstBuffers gather(const ConstBufferSequence& buffers) {
        ConstBuffers out;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && out.count < ConstBuffers::max; ++it) {
            asio::const_buffer b(*it);
            if (b.size() != 0) {
                out.items[out.count++] = b;
            }
        }
        return out;
    }

    Deadlines deadlines_;
    // Created on first use: most streams never set a deadline.
    std::unique_ptr<Deadline> readDeadline_;
    std::unique_ptr<Deadline> writeDeadline_;
};

/// Writes every byte of `b`, handing the stream as much as it takes in each call (through
/// `writeSome`). Unlike
/// `asio::async_write`, it never cuts a unit into 64 KiB pieces, so a layer that frames its
/// writes sees one write for one unit.
asio::awaitable<IoResult> writeAll(ByteStream& s, ConstBuffers b);

/// How many of `units`, counted from the first, lie whole within their first `n` bytes.
std::size_t wholeUnits(std::span<const asio::const_buffer> units, std::size_t n);

/// Runs a coroutine that implements one stream operation and completes `h` with its result.
/// The handler's cancellation slot is bound to the coroutine, so a caller's timeout or
/// cancellation reaches it.
void completeWith(const asio::any_io_executor& ex, asio::awaitable<IoResult> op, IoHandler h);

}  // namespace vantu::asiox
