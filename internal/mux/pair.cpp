/*
 * Runs one multiplexed connection over an up and a down leg with three coroutines: a writer that
 * seals queued frames into records, a reader that hands received frames to their streams or
 * associations, and a health check that pings when the pair falls silent. They share the queues,
 * the stream map and the done_ event without locks, so everything has to run on the pair's loop. A
 * failure in one of them goes through close(), which sets done_ and thereby wakes the others. A
 * producer may also seal a frame itself while the writer is idle, which saves a trip through the
 * queues.
 */
#include "mux/pair.hpp"

#include "diag/diag.hpp"
#include "mux/errors.hpp"
#include "mux/payload_pool.hpp"
#include "mux/stream.hpp"
#include "secureconn/errors.hpp"
#include "textx/big_endian.hpp"

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <chrono>

namespace vantu::mux {

using asiox::Clock;
using asiox::Stops;
using asiox::WaitStatus;

namespace {

std::int64_t wholeMillis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Both legs must be non-null: the up leg is asked for its address here, and close() calls both.
// lastRecv_ starts at the creation time, so silence is measured from there until the first frame
// arrives.
Pair::Pair(const asio::any_io_executor& ex, secureconn::Writer send, secureconn::Reader recv,
           Leg up, Leg down, std::uint32_t caps, Timing timing)
    : ex_(ex),
      caps_(caps),
      send_(std::move(send)),
      recv_(std::move(recv)),
      up_(std::move(up)),
      down_(std::move(down)),
      localIP_(up_->localAddress()),
      timing_(timing),
      started_(Clock::now()),
      lastRecv_(started_),
      tasks_(ex) {}

Pair::~Pair() = default;

// The pair must already be owned by a shared_ptr. Each loop holds its own reference, so the pair
// outlives its owner's pointer until the last loop has returned.
void Pair::start() {
    auto self = shared_from_this();
    tasks_.spawn(readLoop(self));
    tasks_.spawn(writeLoop(self));
    tasks_.spawn(health(self));
}

asio::awaitable<void> Pair::wait() {
    co_await tasks_.wait();
}

std::string Pair::reasonOf(const error_code& err) {
    if (err == Error::errHealth) {
        return "health_timeout";
    }
    if (err == Error::errRekey) {
        return "rekey";
    }
    if (err == Error::errProtocol) {
        return "protocol_violation";
    }
    if (err == Error::errUDPControl) {
        return "udp_lifecycle_failed";
    }
    if (err == Error::errStreamClose) {
        return "stream_close_timeout";
    }
    if (err == secureconn::Error::ErrAuthentication) {
        return "authentication_failed";
    }
    return diag::Class(err);
}

// The first caller decides the logged reason. closed_ is set before anything else, so calls that
// come back here from the steps below, or later from the loops, return at once.
void Pair::close(error_code err) {
    if (closed_) {
        return;
    }
    closed_ = true;
    logger_.info("pair_closed", {{"reason", reasonOf(err)},
                                 {"duration_ms", wholeMillis(Clock::now() - started_)},
                                 {"mux_tx_bytes", tx_},
                                 {"mux_rx_bytes", rx_},
                                 {"udp_queue_drops", udpDrops_}});
    done_.set();
    // Streams keep their buffered data; every later read ends with "pair closed".
    auto streams = std::move(streams_);
    // A moved-from map has unspecified contents, so it is emptied explicitly. Iterating over the
    // local map keeps the loop valid even if a stream's teardown touches streams_.
    streams_.clear();
    for (auto& [id, stream] : streams) {
        stream->wakeWriters();
        stream->closeErr(Error::errClosed);
    }
    endAssociations();
    releaseWrittenUDPControl();
    up_->close();
    down_->close();
}

asio::awaitable<boost::system::result<std::unique_ptr<Stream>>> Pair::openStream(
    const asiox::Context& ctx, const proto::Addr& addr) {
    // The address is encoded before an id is taken, so a bad address uses up no id and leaves no
    // entry behind.
    OutFrame syn;
    syn.type = proto::FrameSYN;
    if (auto ec = addr.AppendSYN(syn.payload)) {
        co_return ec;
    }
    if (closed_) {
        co_return Error::errClosed;
    }
    const std::uint64_t id = nextID_++;
    // The caller owns the stream and the map holds a bare pointer, so the entry must be gone
    // before the stream is destroyed. It is registered before the SYN is queued so that dispatch()
    // can find it as soon as the server answers.
    std::unique_ptr<Stream> stream(new Stream(shared_from_this(), id));
    streams_.emplace(id, stream.get());
    syn.id = id;
    // Data the caller writes next queues behind the SYN, so the server always sees it first.
    const Stops stops(done_, ctx);
    WaitStatus st{};
    // With room in the queue the SYN goes in without suspending; otherwise push() waits for room
    // until the pair closes or the caller's context ends.
    if (!outbound_.tryPush(syn, stops)) {
        st = co_await outbound_.push(syn, stops);
    }
    if (!st) {
        streams_.erase(id);
        stream->abandon();
        if (st.stoppedBy(ctx)) {
            co_return ctx.err();
        }
        co_return Error::errClosed;
    }
    co_return std::move(stream);
}

namespace {

// Seals one frame of `pieces` (its payload in parts) into the writer's pending records and
// returns the frame's encoded length.
boost::system::result<std::size_t> appendFrame(
    secureconn::Writer& send, std::uint64_t id, proto::FrameType type,
    std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t payload = 0;
    for (const auto& p : pieces) {
        payload += p.size();
    }
    std::array<std::uint8_t, proto::MaxFrameHeaderLen> header{};
    auto headerLen = proto::EncodeFrameHeader(header.data(), id, type, 0, payload);
    if (!headerLen) {
        return headerLen.error();
    }
    // The header takes the first of the four slots, so callers may pass three pieces at most.
    std::array<std::span<const std::uint8_t>, 4> all{};
    all[0] = std::span<const std::uint8_t>(header.data(), *headerLen);
    std::size_t n = 1;
    for (const auto& p : pieces) {
        all[n++] = p;
    }
    if (auto ec = send.Append(std::span(all.data(), n))) {
        return ec;
    }
    return *headerLen + payload;
}

}  // namespace

// On false the pair has already been closed with the error, so the caller just stops.
bool Pair::sealFrame(const OutFrame& f) {
    const std::span<const std::uint8_t> payload[] = {f.payload};
    auto len = appendFrame(send_, f.id, f.type, payload);
    if (!len) {
        close(len.error());
        return false;
    }
    // Counted once the record is on the wire.
    batchLens_.push_back(*len);
    return true;
}

// The condition for calling writeNow(): the writer is suspended in its wait and nothing is queued
// or half written. Otherwise a frame sealed directly would overtake queued ones or mix with a
// flush in progress.
bool Pair::writerIdle() const {
    return writerWaiting_ && !closed_ && send_.Pending() == 0 && !send_.NeedsRekey() &&
           control_.empty() && outbound_.empty() && udpOut_.empty();
}

// Seals and writes without suspending, and does not check writerIdle() itself. False means the
// pair has been closed.
bool Pair::writeNow(std::uint64_t id, proto::FrameType type,
                    std::span<const std::span<const std::uint8_t>> pieces) {
    auto len = appendFrame(send_, id, type, pieces);
    if (!len) {
        close(len.error());
        return false;
    }
    batchLens_.push_back(*len);
    std::size_t whole = 0;
    const error_code ec = send_.TryFlush(whole);
    countWritten(whole);
    if (ec) {
        close(ec);
        return false;
    }
    if (send_.Pending() > 0) {
        // Nothing was pushed to udpOut_; its notifier serves as a wake-up because writeLoop()
        // waits on it and its ready test also looks at Pending().
        udpOut_.readable().notifyAll();  // the writer writes the rest, then retires the pair if due
    } else if (send_.NeedsRekey()) {
        close(Error::errRekey);
        return false;
    }
    return true;
}

// `whole` counts the records written completely, oldest first. With lengths 10, 20 and 30 and
// `whole` 2, tx_ grows by 30 and the entry of 30 stays for the next flush.
void Pair::countWritten(std::size_t whole) {
    whole = std::min(whole, batchLens_.size());
    for (std::size_t i = 0; i < whole; ++i) {
        tx_ += batchLens_[i];
    }
    batchLens_.erase(batchLens_.begin(), batchLens_.begin() + static_cast<std::ptrdiff_t>(whole));
}

void Pair::releaseWrittenUDPControl() {
    for (auto& timer : writtenUDPControl_) {
        timer->cancel();
    }
    writtenUDPControl_.clear();
}

std::optional<OutFrame> Pair::nextFrame() {
    // Control frames (credit, liveness) go first, ahead of any stream data; stream frames
    // and datagrams take turns, so that neither kind can hold up the other.
    std::optional<OutFrame> f = control_.tryPop();
    if (f) {
        return f;
    }
    // The turn flips on each call that finds no control frame, even if the chosen queue is empty
    // and the other one is served. With both queues filled, datagrams and stream frames alternate
    // strictly.
    udpTurn_ = !udpTurn_;
    if (udpTurn_) {
        f = nextDatagram();
        if (!f) {
            f = outbound_.tryPop();
        }
    } else {
        f = outbound_.tryPop();
        if (!f) {
            f = nextDatagram();
        }
    }
    return f;
}

std::optional<OutFrame> Pair::nextDatagram() {
    // Items that takeDatagram() turns down are dropped here, and the search goes on until one is
    // accepted or the queue is empty.
    while (auto item = udpOut_.tryPop()) {
        if (!takeDatagram(*item)) {
            continue;
        }
        // Taking a control frame off the queue does not mean it is written, so its timer keeps
        // running and is parked until the flush is over.
        if (item->timeout) {
            writtenUDPControl_.push_back(std::move(item->timeout));
        }
        return std::move(item->frame);
    }
    return std::nullopt;
}

asio::awaitable<void> Pair::writeLoop(std::shared_ptr<Pair> /*self: keeps the pair alive*/) {
    for (;;) {
        // What a producer sealed itself and the leg did not take at once goes first.
        std::optional<OutFrame> frame;
        if (send_.Pending() == 0) {
            frame = nextFrame();
        }
        if (!frame && send_.Pending() == 0) {
            auto ready = [this] {
                return !control_.empty() || !outbound_.empty() || !udpOut_.empty() ||
                       send_.Pending() > 0;
            };
            // True just across this suspension, which is the window in which writerIdle() lets a
            // producer write for itself.
            writerWaiting_ = true;
            const WaitStatus st = co_await asiox::waitUntil(
                ready,
                asiox::Sources(&control_.readable(), &outbound_.readable(), &udpOut_.readable()),
                Stops(done_));
            writerWaiting_ = false;
            if (!st) {
                co_return;
            }
            // Starts over instead of popping here, because the wake-up may come from bytes a
            // producer left pending, and those must go out before another frame is sealed.
            continue;
        }
        // One record per frame; the frames already waiting go out together in one write.
        while (frame) {
            if (!sealFrame(*frame)) {
                co_return;
            }
            PayloadPool::recycle(std::move(frame->payload));
            // The size is tested after sealing, so a batch can pass the limit by its last frame.
            // Sealing also stops as soon as a rekey is due; what is sealed by then is still
            // flushed before the pair is closed below.
            if (send_.NeedsRekey() || send_.Pending() >= writeBatchBytes) {
                break;
            }
            frame = nextFrame();
        }
        std::size_t whole = 0;
        const error_code ec = co_await send_.Flush(&whole);
        countWritten(whole);
        // Lengths of records that a failed flush did not complete are discarded without being
        // counted.
        batchLens_.clear();
        // Open and close frames are on the wire (or the pair is closing): their limit is off.
        releaseWrittenUDPControl();
        if (ec) {
            close(ec);
            co_return;
        }
        if (send_.NeedsRekey()) {
            close(Error::errRekey);
            co_return;
        }
    }
}

// A record may hold several frames, which are handled strictly in order. The next record is read
// after the last of them is dispatched, so a handler that waits holds up all reading.
asio::awaitable<void> Pair::readLoop(std::shared_ptr<Pair> /*self: keeps the pair alive*/) {
    for (;;) {
        auto record = co_await recv_.ReadRecord();
        if (!record) {
            close(record.error());
            co_return;
        }
        rx_ += record->size();
        std::span<const std::uint8_t> rest = *record;
        while (!rest.empty()) {
            auto parsed = proto::ParseFrame(rest);
            if (!parsed) {
                close(parsed.error());
                co_return;
            }
            if (parsed->frame.Type != proto::FramePAD) {
                lastRecv_ = Clock::now();
            }
            const error_code ec = co_await dispatch(parsed->frame);
            if (ec) {
                close(ec);
                co_return;
            }
            rest = parsed->rest;
        }
    }
}

// An error returned here closes the whole pair. Frames for a stream id that is not in the map are
// ignored instead, since the peer may still be sending on a stream this side has dropped.
asio::awaitable<error_code> Pair::dispatch(const proto::Frame& f) {
    switch (f.Type) {
        case proto::FrameDATA: {
            auto it = streams_.find(f.StreamID);
            if (it != streams_.end()) {
                it->second->push(f.Payload);
            }
            co_return error_code{};
        }
        case proto::FrameFIN: {
            auto it = streams_.find(f.StreamID);
            // The entry stays in the map after a FIN, so later WND frames still reach the stream;
            // an RST removes it.
            if (it != streams_.end()) {
                it->second->closeEOF();
            }
            co_return error_code{};
        }
        case proto::FrameRST: {
            auto it = streams_.find(f.StreamID);
            if (it != streams_.end()) {
                Stream* s = it->second;
                streams_.erase(it);
                s->wakeWriters();
                s->closeErr(Error::errReset);
            }
            co_return error_code{};
        }
        case proto::FrameWND: {
            // A payload under 4 bytes is ignored rather than treated as a violation. The bytes 00
            // 08 00 00 add 524288 to the stream's window.
            if (f.Payload.size() >= 4) {
                auto it = streams_.find(f.StreamID);
                if (it != streams_.end()) {
                    it->second->addWindow(textx::loadBE32(f.Payload.data()));
                }
            }
            co_return error_code{};
        }
        case proto::FramePING: {
            OutFrame pong;
            pong.type = proto::FramePONG;
            // Echoes the PING's bytes in a copy, because the queued frame must own its payload.
            pong.payload.assign(f.Payload.begin(), f.Payload.end());
            const WaitStatus st = co_await control_.push(pong, Stops(done_));
            co_return st ? error_code{} : error_code(Error::errClosed);
        }
        // A PONG needs no work here: readLoop() has already noted its arrival in lastRecv_, which
        // is what health() looks at.
        case proto::FramePONG:
        case proto::FramePAD:
            co_return error_code{};
        case proto::FrameUDPOpen:
        case proto::FrameDatagram:
        case proto::FrameUDPClose:
        case proto::FrameUDPOpened:
            co_return dispatchUDP(f);
        default:
            // SYN (the client never accepts streams), HELLO after the handshake, unknown types.
            co_return Error::errProtocol;
    }
}

asio::awaitable<void> Pair::health(std::shared_ptr<Pair> /*self: keeps the pair alive*/) {
    for (;;) {
        const asiox::WakeReason idle = co_await asiox::waitAny(asiox::Sources(&done_.notifier()),
                                                               Clock::now() + timing_.pingIdle);
        if (done_.isSet() || idle == asiox::WakeReason::cancelled) {
            co_return;
        }
        // The wait always restarts at full length, so silence can last almost twice pingIdle
        // before a ping. With a pingIdle of 10 s and a last frame at 1 s, the check at 10 s sees 9
        // s and passes, and the one at 20 s pings.
        if (Clock::now() - lastRecv_ < timing_.pingIdle) {
            continue;
        }
        // Taken before the push, which may wait for room, so a frame that arrives during that wait
        // already counts as an answer.
        const asiox::TimePoint probe = Clock::now();
        OutFrame ping;
        ping.type = proto::FramePING;
        const std::uint64_t seq = ++pingSeq_;
        // Writes the counter as 8 bytes, highest first: 258 ends in 01 02 after six zero bytes.
        for (int i = 7; i >= 0; --i) {
            ping.payload.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
        }
        const WaitStatus queued = co_await control_.push(ping, Stops(done_));
        if (!queued) {
            co_return;
        }
        // Just the pair's closing cuts this wait short; an early answer is noticed when the full
        // pingTimeout is over.
        const asiox::WakeReason answered = co_await asiox::waitAny(
            asiox::Sources(&done_.notifier()), Clock::now() + timing_.pingTimeout);
        if (done_.isSet() || answered == asiox::WakeReason::cancelled) {
            co_return;
        }
        // Any frame but PAD counts as an answer.
        if (lastRecv_ < probe) {
            close(Error::errHealth);
            co_return;
        }
    }
}

}  // namespace vantu::mux
