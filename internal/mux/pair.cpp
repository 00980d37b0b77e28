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

void Pair::close(error_code err) {
    if (closeOnce_) {
        return;
    }
    closeOnce_ = true;
    logger_.info("pair_closed", {{"reason", reasonOf(err)},
                                 {"duration_ms", wholeMillis(Clock::now() - started_)},
                                 {"mux_tx_bytes", tx_},
                                 {"mux_rx_bytes", rx_},
                                 {"udp_queue_drops", udpDrops_}});
    done_.set();
    closedFlag_ = true;
    // Streams keep their buffered data; every later read ends with "pair closed".
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        stream->wakeWriters();
        stream->closeErr(Error::errClosed);
    }
    endAssociations();
    for (auto& timer : writtenUDPControl_) {
        timer->cancel();
    }
    writtenUDPControl_.clear();
    up_->close();
    down_->close();
}

asio::awaitable<boost::system::result<std::unique_ptr<Stream>>> Pair::openStream(
    const asiox::Context& ctx, const proto::Addr& addr) {
    OutFrame syn;
    syn.type = proto::FrameSYN;
    if (auto ec = addr.AppendSYN(syn.payload)) {
        co_return ec;
    }
    if (closedFlag_) {
        co_return Error::errClosed;
    }
    const std::uint64_t id = nextID_++;
    auto stream = std::make_unique<Stream>(shared_from_this(), id);
    streams_.emplace(id, stream.get());
    syn.id = id;
    // Data the caller writes next queues behind the SYN, so the server always sees it first.
    const Stops stops(done_, ctx);
    WaitStatus st{};
    if (!outbound_.tryPush(syn, stops)) {
        st = co_await outbound_.push(syn, stops);
    }
    if (!st) {
        streams_.erase(id);
        stream->abandon();
        if (st.kind == WaitStatus::stopped && st.stop == 1) {
            co_return ctx.err();
        }
        co_return Error::errClosed;
    }
    co_return std::move(stream);
}

bool Pair::sealFrame(const OutFrame& f) {
    std::array<std::uint8_t, 12> header{};
    auto headerLen = proto::EncodeFrameHeader(header.data(), f.id, f.type, 0, f.payload.size());
    if (!headerLen) {
        close(headerLen.error());
        return false;
    }
    const std::array<std::span<const std::uint8_t>, 2> pieces = {
        std::span<const std::uint8_t>(header.data(), *headerLen),
        std::span<const std::uint8_t>(f.payload)};
    if (auto ec = send_.Append(pieces)) {
        close(ec);
        return false;
    }
    // Counted once the record is on the wire.
    batchLens_.push_back(*headerLen + f.payload.size());
    return true;
}

std::optional<OutFrame> Pair::nextFrame() {
    // Control frames (credit, liveness) go first, ahead of any stream data; stream frames
    // and datagrams take turns, so that neither kind can hold up the other.
    std::optional<OutFrame> f = control_.tryPop();
    if (f) {
        return f;
    }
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
    while (auto item = udpOut_.tryPop()) {
        if (!takeDatagram(*item)) {
            continue;
        }
        if (item->timeout) {
            writtenUDPControl_.push_back(std::move(item->timeout));
        }
        return std::move(item->frame);
    }
    return std::nullopt;
}

asio::awaitable<void> Pair::writeLoop(std::shared_ptr<Pair> /*self: keeps the pair alive*/) {
    for (;;) {
        std::optional<OutFrame> frame = nextFrame();
        if (!frame) {
            auto ready = [this] {
                return !control_.empty() || !outbound_.empty() || !udpOut_.empty();
            };
            const WaitStatus st = co_await asiox::waitUntil(
                ready,
                asiox::Sources(&control_.readable(), &outbound_.readable(), &udpOut_.readable()),
                Stops(done_));
            if (!st) {
                co_return;
            }
            continue;
        }
        // One record per frame; the frames already waiting go out together in one write.
        bool rekey = false;
        while (frame) {
            if (!sealFrame(*frame)) {
                co_return;
            }
            PayloadPool::recycle(std::move(frame->payload));
            rekey = send_.NeedsRekey();
            if (rekey || send_.Pending() >= writeBatchBytes) {
                break;
            }
            frame = nextFrame();
        }
        std::size_t whole = 0;
        const error_code ec = co_await send_.Flush(&whole);
        for (std::size_t i = 0; i < whole && i < batchLens_.size(); ++i) {
            tx_ += batchLens_[i];
        }
        batchLens_.clear();
        // Open and close frames are on the wire (or the pair is closing): their limit is off.
        for (auto& timer : writtenUDPControl_) {
            timer->cancel();
        }
        writtenUDPControl_.clear();
        if (ec) {
            close(ec);
            co_return;
        }
        if (rekey) {
            close(Error::errRekey);
            co_return;
        }
    }
}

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
            pong.payload.assign(f.Payload.begin(), f.Payload.end());
            const WaitStatus st = co_await control_.push(pong, Stops(done_));
            co_return st ? error_code{} : error_code(Error::errClosed);
        }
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
        if (Clock::now() - lastRecv_ < timing_.pingIdle) {
            continue;
        }
        const asiox::TimePoint probe = Clock::now();
        OutFrame ping;
        ping.type = proto::FramePING;
        const std::uint64_t seq = ++pingSeq_;
        for (int i = 7; i >= 0; --i) {
            ping.payload.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
        }
        const WaitStatus queued = co_await control_.push(ping, Stops(done_));
        if (!queued) {
            co_return;
        }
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
