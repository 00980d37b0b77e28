// Streams: opening the target, relaying both directions under credit, FIN and RST.
#include "asiox/errors.hpp"
#include "asiox/wait.hpp"
#include "proto/addr.hpp"
#include "testserver/errors.hpp"
#include "testserver/session.hpp"
#include "testserver/target.hpp"
#include "textx/big_endian.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace vantu::testserver {

using asiox::Sources;
using asiox::Stops;
using asiox::use_nothrow;

namespace {

// Credit goes back in a WND frame after every half window the target has taken.
constexpr std::uint64_t creditStep = proto::InitialStreamWindow / 2;

// The most one read from a target takes: a few DATA frames' worth.
constexpr std::size_t readChunk = 4 * proto::MaxFramePayload;

// A stream keeps at most this many read buffers; when all are in use, a read gets a buffer of
// its own that goes away with its last frame.
constexpr std::size_t maxReadBuffers = 4;

// What a stream reads into before its target has filled a read: interactive streams never
// hold more than this, and only while bytes are being read.
constexpr std::size_t smallReadChunk = 2048;

// A read buffer that no queued frame refers to any more, or a new one. A stream that has not
// yet filled a read gets a small buffer of its own, dropped with its frames.
std::shared_ptr<std::vector<std::uint8_t>> takeReadBuffer(StreamState& s) {
    if (!s.bulk) {
        return std::make_shared<std::vector<std::uint8_t>>(smallReadChunk);
    }
    for (auto& b : s.readBufs) {
        if (b.use_count() == 1) {
            return b;
        }
    }
    auto b = std::make_shared<std::vector<std::uint8_t>>(readChunk);
    if (s.readBufs.size() < maxReadBuffers) {
        s.readBufs.push_back(b);
    }
    return b;
}

}  // namespace

error_code Session::openStream(const proto::Frame& f) {
    if (f.StreamID == proto::ControlStream || streams_.count(f.StreamID) != 0) {
        return Error::errProtocol;
    }
    auto s = std::make_shared<StreamState>();
    s->id = f.StreamID;
    s->sendWin = proto::InitialStreamWindow;
    s->recvWin = proto::InitialStreamWindow;
    s->stats = std::make_shared<StreamStats>();
    s->stats->pairIndex = index_;
    s->stats->id = f.StreamID;
    obs_.streams.push_back(s->stats);
    streams_[s->id] = s;

    auto addr = proto::ParseAddr(f.Payload);
    proto::Addr target;
    if (addr) {
        target = addr->addr;
        s->stats->target = target.String();
    }
    if (!addr || streams_.size() > cfg_.maxStreamsPerPair) {
        // Refused before anything is dialled; the task only sends the RST.
        target = proto::Addr{};
    }
    tasks_.spawn(runStream(s, std::move(target)));
    return {};
}

error_code Session::acceptData(const proto::Frame& f) {
    auto it = streams_.find(f.StreamID);
    if (it == streams_.end()) {
        return {};
    }
    StreamState& s = *it->second;
    s.recvWin -= static_cast<std::int64_t>(f.Payload.size());
    if (s.recvWin < 0) {
        return Error::errWindow;
    }
    s.stats->receivedFromClient += f.Payload.size();
    if (s.ended || s.clientFin || f.Payload.empty()) {
        return {};
    }
    s.inbound.insert(s.inbound.end(), f.Payload.begin(), f.Payload.end());
    s.changed.notifyAll();
    return {};
}

void Session::acceptCredit(const proto::Frame& f) {
    auto it = streams_.find(f.StreamID);
    if (it == streams_.end() || f.Payload.size() < 4) {
        return;
    }
    StreamState& s = *it->second;
    const std::uint32_t credit = textx::loadBE32(f.Payload.data());
    s.sendWin += credit;
    s.stats->creditReceived += credit;
    s.changed.notifyAll();
}

void Session::endStream(StreamState& s) {
    if (s.ended) {
        return;
    }
    s.ended = true;
    if (s.target) {
        s.target->close();
    }
    s.changed.notifyAll();
}

asio::awaitable<void> Session::resetStream(std::shared_ptr<StreamState> s) {
    if (s->ended) {
        co_return;
    }
    endStream(*s);
    OutFrame rst{s->id, proto::FrameRST, {}};
    s->resetSent = co_await queueOutbound(std::move(rst));
}

asio::awaitable<void> Session::runStream(std::shared_ptr<StreamState> s, proto::Addr target) {
    using namespace asio::experimental::awaitable_operators;
    s->target = std::make_unique<asiox::TcpStream>(asio::ip::tcp::socket(ctx_.executor()));
    error_code ec = Error::errTargetNotAllowed;
    if (target.Type != proto::AddrType{}) {
        const auto deadline = asiox::Clock::now() + cfg_.durations.targetConnect;
        const proto::Addr to = MapTarget(cfg_.mapTargets, target);
        ec = co_await ConnectTarget(*s->target, to, cfg_.allowNonLoopback, deadline, done_);
    }
    if (ec) {
        s->stats->refused = true;
        ++obs_.streamsRefused;
        obs_.touch();
        log_.debug("stream_refused",
                   {{"stream", s->id}, {"target", s->stats->target}, {"error", ec.message()}});
        co_await resetStream(s);
    } else {
        ++obs_.streamsOpened;
        obs_.touch();
        error_code ignored;
        const auto local = s->target->socket().local_endpoint(ignored);
        log_.debug("stream_opened",
                   {{"stream", s->id}, {"target", s->stats->target}, {"local_port", local.port()}});
        co_await (targetToClient(s) && clientToTarget(s));
        // How the stream ended, for soaks that match a stream with what its ends saw.
        const StreamStats& st = *s->stats;
        log_.debug("stream_closed", {{"stream", s->id},
                                     {"local_port", local.port()},
                                     {"sent_to_client", st.sentToClient},
                                     {"received_from_client", st.receivedFromClient},
                                     {"written_to_target", st.writtenToTarget},
                                     {"client_fin", s->clientFin},
                                     {"fin_sent", s->finSent},
                                     {"reset_sent", s->resetSent},
                                     {"pair_closed", done_.isSet()}});
    }
    s->target->close();
    s->stats->finished = true;
    obs_.touch();
    auto it = streams_.find(s->id);
    if (it != streams_.end() && it->second == s) {
        streams_.erase(it);
    }
}

asio::awaitable<void> Session::targetToClient(std::shared_ptr<StreamState> s) {
    StreamStats& stats = *s->stats;
    for (;;) {
        if (!s->ended && s->sendWin <= 0) {
            ++stats.windowStalls;
            obs_.touch();
        }
        auto ready = [&s] { return s->ended || s->sendWin > 0; };
        const asiox::WaitStatus st =
            co_await asiox::waitUntil(ready, Sources(&s->changed), Stops(done_));
        if (!st || s->ended) {
            co_return;
        }
        // Never read more from the target than the client's window takes: what is read is
        // sent at once, so the server holds no unbounded backlog per stream.
        // An idle target holds no buffer: wait until it has something to say first. (A
        // failed wait leaves the error for the read to report.)
        co_await s->target->waitReadable();
        if (s->ended) {
            co_return;
        }
        std::shared_ptr<std::vector<std::uint8_t>> buf = takeReadBuffer(*s);
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(s->sendWin, static_cast<std::int64_t>(buf->size())));
        auto [ec, n] =
            co_await s->target->async_read_some(asio::buffer(buf->data(), want), use_nothrow);
        if (s->ended) {
            co_return;
        }
        if (n == buf->size()) {
            s->bulk = true;  // the target has more to say than a small buffer holds
        }
        if (n > 0) {
            s->sendWin -= static_cast<std::int64_t>(n);
            stats.sentToClient += n;
            const std::uint64_t outstanding = stats.sentToClient - stats.creditReceived;
            stats.maxOutstanding = std::max(stats.maxOutstanding, outstanding);
            obs_.maxOutstanding = std::max(obs_.maxOutstanding, outstanding);
            // What one read brought goes out as DATA frames of at most a full frame each.
            for (std::size_t off = 0; off < n; off += proto::MaxFramePayload) {
                OutFrame data{s->id, proto::FrameDATA, {}};
                data.block = buf;
                data.offset = off;
                data.length = std::min(n - off, proto::MaxFramePayload);
                const bool queued = co_await queueOutbound(std::move(data));
                if (!queued) {
                    co_return;
                }
            }
            obs_.touch();
        }
        if (ec == asio::error::eof) {
            OutFrame fin{s->id, proto::FrameFIN, {}};
            s->finSent = co_await queueOutbound(std::move(fin));
            co_return;
        }
        if (ec) {
            co_await resetStream(s);
            co_return;
        }
    }
}

asio::awaitable<void> Session::clientToTarget(std::shared_ptr<StreamState> s) {
    StreamStats& stats = *s->stats;
    std::uint64_t consumed = 0;
    // The bytes being written; client data that arrives meanwhile collects in `inbound`.
    std::vector<std::uint8_t> writing;
    std::size_t written = 0;
    for (;;) {
        if (written == writing.size()) {
            auto ready = [&s] { return s->ended || s->clientFin || !s->inbound.empty(); };
            const asiox::WaitStatus st =
                co_await asiox::waitUntil(ready, Sources(&s->changed), Stops(done_));
            if (!st || s->ended) {
                co_return;
            }
            if (s->inbound.empty()) {
                // The client has finished sending and everything has reached the target.
                s->target->shutdownSend();
                co_return;
            }
            // Everything the client has sent so far goes to the target in few writes.
            writing.clear();
            writing.swap(s->inbound);
            written = 0;
        }
        // A write ends where the next credit is due, so credit goes back in steps of exactly
        // half a window while a large backlog drains.
        const std::size_t take =
            std::min(writing.size() - written, static_cast<std::size_t>(creditStep - consumed));
        auto [ec, n] = co_await asiox::writeAll(
            *s->target, asiox::ConstBuffers::of(asio::buffer(writing.data() + written, take)));
        if (s->ended) {
            co_return;
        }
        if (ec) {
            co_await resetStream(s);
            co_return;
        }
        written += n;
        stats.writtenToTarget += n;
        consumed += n;
        if (consumed >= creditStep) {
            s->recvWin += static_cast<std::int64_t>(consumed);
            stats.creditSent += consumed;
            std::vector<std::uint8_t> credit;
            textx::appendBE32(credit, static_cast<std::uint32_t>(consumed));
            OutFrame wnd{s->id, proto::FrameWND, std::move(credit)};
            consumed = 0;
            const bool queued = co_await queueControl(std::move(wnd));
            if (!queued) {
                co_return;
            }
        }
        obs_.touch();
    }
}

}  // namespace vantu::testserver
