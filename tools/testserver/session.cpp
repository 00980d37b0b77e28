// A session's life after the legs are paired: run, close, and the reader and writer loops.
#include "testserver/session.hpp"

#include "asiox/errors.hpp"
#include "asiox/wait.hpp"
#include "diag/diag.hpp"
#include "testserver/chaos.hpp"
#include "testserver/cutoff_stream.hpp"
#include "testserver/errors.hpp"

#include <boost/asio/this_coro.hpp>

namespace vantu::testserver {

using asiox::Sources;
using asiox::Stops;

namespace {

// With neither limit set the leg comes back as it was, so a run without this fault has no extra
// layer.
std::unique_ptr<asiox::ByteStream> withCutoff(std::unique_ptr<asiox::ByteStream> leg,
                                              std::optional<std::uint64_t> readLimit,
                                              std::optional<std::uint64_t> writeLimit) {
    if (!readLimit && !writeLimit) {
        return leg;
    }
    return std::make_unique<CutoffStream>(std::move(leg), readLimit, writeLimit);
}

std::unique_ptr<asiox::ByteStream> withChaos(const Config& cfg, const SessionID& sid,
                                             std::unique_ptr<asiox::ByteStream> leg,
                                             proto::Role role) {
    if (!cfg.faults.chaos) {
        return leg;
    }
    return cfg.faults.chaos->wrap(std::move(leg), role,
                                  cfg.logger.with("pair", diag::ID(cfg.psk, sid)));
}

}  // namespace

// The up leg is limited on reads and the down leg on writes, the directions in which the session
// uses them; a chaos wrapper goes around the cutoff. Only the bodies are moved out of the legs, so
// sessionID stays readable. Members are initialised in declaration order: sid_ must stay before
// log_, and ctx_ before tasks_, because both are read here.
Session::Session(const Config& cfg, Observations& obs, asiox::Context ctx, std::uint64_t index,
                 AcceptedLeg up, AcceptedLeg down)
    : cfg_(cfg),
      obs_(obs),
      ctx_(std::move(ctx)),
      index_(index),
      sid_(up.sessionID),
      keyHint_(!up.keyHint.empty() ? up.keyHint : down.keyHint),
      up_(withChaos(cfg, up.sessionID,
                    withCutoff(std::move(up.body), cfg.faults.closeUpAfter, std::nullopt),
                    proto::RoleUp)),
      down_(withChaos(cfg, up.sessionID,
                      withCutoff(std::move(down.body), std::nullopt, cfg.faults.closeDownAfter),
                      proto::RoleDown)),
      log_(cfg.logger.with("pair", diag::ID(cfg.psk, sid_))),
      tasks_(ctx_.executor()) {}

Session::~Session() = default;

// When the handshake fails, the legs are closed with admitted_ still false, so close reports no
// end for a pair that was never counted as accepted.
asio::awaitable<void> Session::run() {
    // The session ends through close(), never by unwinding: its tasks refer to it.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // Registered before the handshake, so the context's end also breaks off a handshake in
    // progress.
    auto reg = ctx_.afterCancel([this] { close(Error::errServerClosed); });
    const error_code ec = co_await handshake();
    if (ec) {
        close(ec);
        co_return;
    }
    admitted_ = true;
    ++obs_.pairsAccepted;
    obs_.touch();
    {
        // What the client announced, for tests that run the server as a program.
        const HelloSeen& hello = hello_;
        // Indexed by the numeric value of hello.proof, so the order here must match that enum.
        static constexpr const char* verdicts[] = {"absent", "valid", "invalid", "malformed"};
        log_.info("pair_accepted", {{"key_hint", hello.keyHint},
                                    {"proof", verdicts[static_cast<int>(hello.proof)]},
                                    {"device_name", hello.deviceName},
                                    {"device_os", hello.deviceOS}});
    }
    tasks_.spawn(readLoop());
    tasks_.spawn(writeLoop());
    co_await tasks_.wait();
    // The reader leaves its loop only after done_ is set, so this normally returns at once and the
    // earlier reason stands.
    close(error_code{});
}

// done_ is set before anything is closed, so a task woken by the closing already sees the session
// as done, and a nested call returns at once. Streams are only marked and woken here; each one's
// own task removes it from streams_ when its relays have ended.
void Session::close(error_code why) {
    if (done_.isSet()) {
        return;
    }
    closeReason_ = why;
    done_.set();
    up_->close();
    down_->close();
    for (auto& [id, s] : streams_) {
        s->ended = true;
        if (s->target) {
            s->target->close();
        }
        s->changed.notifyAll();
    }
    for (auto& [id, a] : associations_) {
        endAssociation(*a);
    }
    if (admitted_) {
        ++obs_.pairsClosed;
        obs_.lastCloseReason = why;
        obs_.touch();
        log_.info("pair_closed", {{"reason", why ? diag::Class(why) : std::string("shutdown")}});
    }
}

// Waits while control_ is full, which also holds back the reader when it queues a PONG. False
// means that the session ended first.
asio::awaitable<bool> Session::queueControl(OutFrame f) {
    const asiox::WaitStatus st = co_await control_.push(f, Stops(done_));
    co_return static_cast<bool>(st);
}

asio::awaitable<bool> Session::queueOutbound(OutFrame f) {
    const asiox::WaitStatus st = co_await outbound_.push(f, Stops(done_));
    co_return static_cast<bool>(st);
}

// Handles frames strictly in order, one dispatch finishing before the next begins. A failure to
// read, parse or dispatch closes the whole pair, not just one stream.
asio::awaitable<void> Session::readLoop() {
    const auto stopAfter = cfg_.faults.stopAnsweringAfter;
    while (!done_.isSet()) {
        if (stopAfter && framesReceived_ >= *stopAfter) {
            // Answers to the frames before the limit (a PONG, credit) still go out first.
            auto flushed = [this] { return control_.empty(); };
            co_await asiox::waitUntil(flushed, Sources(&control_.writable()), Stops(done_));
            // From here on the writer drops whatever it takes from the queues. The reader parks
            // instead of returning, so the legs stay open but unanswered until the session closes.
            silent_ = true;
            co_await done_.wait();
            co_return;
        }
        auto record = co_await reader_->ReadRecord();
        if (!record) {
            close(record.error());
            co_return;
        }
        obs_.bytesUp += record->size();
        std::span<const std::uint8_t> rest = *record;
        while (!rest.empty()) {
            auto parsed = proto::ParseFrame(rest);
            if (!parsed) {
                close(parsed.error());
                co_return;
            }
            rest = parsed->rest;
            const error_code ec = co_await dispatch(parsed->frame);
            if (ec) {
                close(ec);
                co_return;
            }
            ++framesReceived_;
            // Drops the rest of the record. With a limit of 3 and a first record of 5 frames, the
            // fourth and fifth are not dispatched, and the outer loop then enters the silent
            // branch.
            if (stopAfter && framesReceived_ >= *stopAfter) {
                break;
            }
        }
    }
}

asio::awaitable<error_code> Session::dispatch(const proto::Frame& f) {
    switch (f.Type) {
        case proto::FrameSYN:
            co_return openStream(f);
        case proto::FrameDATA:
            co_return acceptData(f);
        case proto::FrameFIN: {
            // An unknown id is no error, because a finished stream's task has already erased it.
            // For a live stream clientToTarget still writes what is left in inbound before it
            // shuts down the target's sending side.
            auto it = streams_.find(f.StreamID);
            if (it != streams_.end()) {
                it->second->clientFin = true;
                it->second->changed.notifyAll();
            }
            co_return error_code{};
        }
        case proto::FrameRST: {
            auto it = streams_.find(f.StreamID);
            if (it != streams_.end()) {
                // endStream and not resetStream, so the client's RST is not answered with another
                // one.
                endStream(*it->second);
            }
            co_return error_code{};
        }
        case proto::FrameWND:
            acceptCredit(f);
            co_return error_code{};
        case proto::FramePING: {
            // The payload is copied because f only views the record, while the PONG may still be
            // queued after the reader has moved on.
            OutFrame pong{proto::ControlStream, proto::FramePONG,
                          std::vector<std::uint8_t>(f.Payload.begin(), f.Payload.end())};
            const bool queued = co_await queueControl(std::move(pong));
            if (queued) {
                ++obs_.pingsAnswered;
                obs_.touch();
            }
            co_return error_code{};
        }
        case proto::FramePONG:
        case proto::FramePAD:
            co_return error_code{};
        case proto::FrameUDPOpen:
        case proto::FrameDatagram:
        case proto::FrameUDPClose:
        case proto::FrameUDPOpened:
            co_return co_await dispatchUDP(f);
        default:
            // HELLO after the handshake, and every unknown type.
            co_return Error::errProtocol;
    }
}

namespace {

// Sealed records are gathered up to about this many bytes before they go out in one write.
constexpr std::size_t flushAt = 256 * 1024;

// When batching, a frame of any size still fits behind this many bytes of a record.
constexpr std::size_t batchRoom =
    proto::MaxRecordPayload - proto::MaxFrameHeaderLen - proto::MaxFramePayload;

}  // namespace

std::optional<OutFrame> Session::takeFrame() {
    std::optional<OutFrame> f = control_.tryPop();
    if (f) {
        return f;
    }
    // Datagrams and stream frames take turns.
    udpTurn_ = !udpTurn_;
    auto& first = udpTurn_ ? udpOut_ : outbound_;
    auto& second = udpTurn_ ? outbound_ : udpOut_;
    f = first.tryPop();
    if (!f) {
        f = second.tryPop();
    }
    return f;
}

asio::awaitable<bool> Session::waitForFrames() {
    // Sealed bytes count as work too: a datagram written directly may have gone out only in part,
    // and the remainder needs a flush even when the queues are empty.
    auto ready = [this] {
        return !control_.empty() || !outbound_.empty() || !udpOut_.empty() || out_->pending() > 0;
    };
    const asiox::WaitStatus st = co_await asiox::waitUntil(
        ready, Sources(&control_.readable(), &outbound_.readable(), &udpOut_.readable()),
        Stops(done_));
    co_return static_cast<bool>(st);
}

boost::system::result<std::size_t> Session::sealRecord(OutFrame f) {
    if (!cfg_.batchFrames) {
        const std::span<const std::uint8_t> payload = f.bytes();
        std::uint8_t header[proto::MaxFrameHeaderLen];
        auto hlen = proto::EncodeFrameHeader(header, f.streamID, f.type, 0, payload.size());
        if (!hlen) {
            return hlen.error();
        }
        // Header and payload are passed as two pieces, so the payload is sealed from where it lies
        // without first being joined to its header.
        const std::span<const std::uint8_t> pieces[] = {
            std::span<const std::uint8_t>(header, *hlen), payload};
        if (auto ec = out_->add(pieces)) {
            return ec;
        }
        return *hlen + payload.size();
    }
    batch_.clear();
    for (std::optional<OutFrame> next = std::move(f); next;) {
        const proto::Frame frame{next->streamID, next->type, 0, next->bytes()};
        if (auto ec = frame.Append(batch_)) {
            return ec;
        }
        // A frame taken from a queue cannot be put back, so the room is checked before taking one.
        // At batchRoom bytes or fewer, a header and payload of the largest size still fit; one
        // byte more ends the batch.
        next = batch_.size() > batchRoom ? std::nullopt : takeFrame();
    }
    const std::span<const std::uint8_t> pieces[] = {batch_};
    if (auto ec = out_->add(pieces)) {
        return ec;
    }
    return batch_.size();
}

bool Session::flushDue() const {
    // Once the reader is about to fall silent, nothing follows the last answer it still
    // waits for: a batch would otherwise carry stream frames past that point.
    const auto stopAfter = cfg_.faults.stopAnsweringAfter;
    const bool silenceDue = stopAfter && framesReceived_ >= *stopAfter && control_.empty();
    // Tested after a record is added, so the buffer can pass flushAt by up to one record: at
    // 262143 pending bytes another record is still sealed, at 262144 it is not.
    return silenceDue || out_->pending() >= flushAt;
}

// Each pass takes frames, seals them and flushes once, and waits only when there is neither a
// frame nor a sealed byte. Only this loop's own flush may be in progress while it runs, so sealing
// and writing alternate.
asio::awaitable<void> Session::writeLoop() {
    batch_.reserve(proto::MaxRecordPayload);
    while (!done_.isSet()) {
        // Records a datagram's sender sealed and the leg did not take at once go first.
        std::optional<OutFrame> f;
        if (out_->pending() == 0) {
            f = takeFrame();
        }
        if (!f && out_->pending() == 0) {
            // While this is set the writer is suspended here and not inside a flush, which is what
            // a direct datagram write has to know.
            writerWaiting_ = true;
            const bool more = co_await waitForFrames();
            writerWaiting_ = false;
            if (!more) {
                co_return;
            }
            // Waking up hands over no frame, so the loop starts again to take one or to find
            // sealed bytes.
            continue;
        }
        // silent_ may have been set during the last flush or wait. A frame taken just now is
        // dropped with the session, and nothing more reaches the down leg.
        if (silent_) {
            co_await done_.wait();
            co_return;
        }
        // Every frame waiting now is sealed, one record after the other, and the records go
        // out together.
        std::uint64_t sealedBytes = 0;
        while (f) {
            const auto plain = sealRecord(std::move(*f));
            if (!plain) {
                close(plain.error());
                co_return;
            }
            sealedBytes += *plain + secureconn::RecordOverhead;
            f = flushDue() ? std::nullopt : takeFrame();
        }
        const error_code ec = co_await out_->flush();
        if (ec) {
            close(ec);
            co_return;
        }
        // Counted only after a successful write, and only for records sealed in this pass. A pass
        // that just flushes a datagram's remainder adds 0.
        obs_.bytesDown += sealedBytes;
    }
}

}  // namespace vantu::testserver
