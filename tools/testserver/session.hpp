#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "asiox/notifier.hpp"
#include "asiox/queue.hpp"
#include "asiox/task_group.hpp"
#include "asiox/tcp_stream.hpp"
#include "proto/addr.hpp"
#include "proto/codec.hpp"
#include "secureconn/secureconn.hpp"
#include "testserver/config.hpp"
#include "testserver/leg_acceptor.hpp"
#include "testserver/record_out.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantu::testserver {

/// A frame waiting for the writer. The payload is its own `payload`, or, for stream data, a
/// piece of a shared read buffer (`block`, from `offset`, `length` bytes).
struct OutFrame {
    OutFrame() = default;
    OutFrame(std::uint64_t id, proto::FrameType t, std::vector<std::uint8_t> p)
        : streamID(id), type(t), payload(std::move(p)) {}

    std::uint64_t streamID = 0;
    proto::FrameType type{};
    std::vector<std::uint8_t> payload;
    std::shared_ptr<const std::vector<std::uint8_t>> block;
    std::size_t offset = 0;
    std::size_t length = 0;

    std::span<const std::uint8_t> bytes() const {
        if (block) {
            return std::span<const std::uint8_t>(*block).subspan(offset, length);
        }
        return payload;
    }
};

/// One stream of a session: the target connection and both directions' state.
struct StreamState {
    std::uint64_t id = 0;
    std::unique_ptr<asiox::TcpStream> target;
    /// Client data not yet written to the target, DATA payloads back to back.
    std::vector<std::uint8_t> inbound;
    /// Target data is read into these; a buffer is reused once no queued frame refers to it.
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> readBufs;
    /// Set once a read from the target filled its buffer; from then on reads use `readBufs`.
    bool bulk = false;
    bool clientFin = false;
    /// How the stream ended towards the client, for the "stream_closed" event.
    bool finSent = false;
    bool resetSent = false;
    /// Reset by either side or ended by the session's close: both directions stop and
    /// nothing more is sent for the stream.
    bool ended = false;
    /// DATA payload bytes the server may still send.
    std::int64_t sendWin = 0;
    /// DATA payload bytes the client may still send before it has to wait for credit.
    std::int64_t recvWin = 0;
    asiox::Notifier changed;
    std::shared_ptr<StreamStats> stats;
};

/// One datagram association of a session: a UDP socket per address family, opened on first
/// use, each with a task that sends what arrives on it back to the client.
struct AssociationState {
    std::uint64_t id = 0;
    std::unique_ptr<asio::ip::udp::socket> v4;
    std::unique_ptr<asio::ip::udp::socket> v6;
    /// Set when the client or the session ends the association.
    asiox::Event ended;
};

/// The server's side of one pair, from the handshake to the close.
///
/// Tasks: the handshake, then a reader (up leg), a writer (down leg) and per stream one task
/// with its two relay directions. `run` returns only after every one of them has ended.
///
/// Thread safety: none; everything runs on the server's loop.
class Session {
public:
    Session(const Config& cfg, Observations& obs, asiox::Context ctx, std::uint64_t index,
            AcceptedLeg up, AcceptedLeg down);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    /// Runs the handshake and, when the pair is admitted, serves it until it closes.
    /// Cancellation: ignored; the session ends through `close` (the context's end calls it).
    asio::awaitable<void> run();

    /// Closes the pair: both legs, every target, every wait. Only the first call counts.
    void close(error_code why);

private:
    // handshake.cpp
    asio::awaitable<error_code> handshake();
    asio::awaitable<error_code> openWriter();
    asio::awaitable<boost::system::result<HelloSeen>> readHello();
    std::uint8_t decide(const HelloSeen& hello) const;
    asio::awaitable<error_code> writeFrame(proto::FrameType type,
                                           std::span<const std::uint8_t> payload);

    // session.cpp
    asio::awaitable<void> readLoop();
    asio::awaitable<void> writeLoop();
    /// The next frame to write, control frames first; nothing when both queues are empty.
    std::optional<OutFrame> takeFrame();
    /// Waits until a frame is queued; false once the session is done.
    asio::awaitable<bool> waitForFrames();
    /// Seals `f` into the next record: alone, or when batching with the frames waiting behind
    /// it as far as they fit. Returns the record's plaintext length.
    boost::system::result<std::size_t> sealRecord(OutFrame f);
    /// Whether the sealed records must go out before the next frame is sealed.
    bool flushDue() const;
    asio::awaitable<error_code> dispatch(const proto::Frame& f);
    asio::awaitable<bool> queueControl(OutFrame f);
    asio::awaitable<bool> queueOutbound(OutFrame f);

    // stream_relay.cpp
    error_code openStream(const proto::Frame& f);
    asio::awaitable<void> runStream(std::shared_ptr<StreamState> s, proto::Addr target);
    asio::awaitable<void> targetToClient(std::shared_ptr<StreamState> s);
    asio::awaitable<void> clientToTarget(std::shared_ptr<StreamState> s);
    asio::awaitable<void> resetStream(std::shared_ptr<StreamState> s);
    void endStream(StreamState& s);
    error_code acceptData(const proto::Frame& f);
    void acceptCredit(const proto::Frame& f);

    // udp_relay.cpp
    bool udpAgreed() const;
    asio::awaitable<error_code> dispatchUDP(const proto::Frame& f);
    asio::awaitable<error_code> openAssociation(std::uint64_t id);
    error_code relayDatagram(const proto::Frame& f);
    void endAssociation(AssociationState& a);
    /// The socket of `a` for `family` (v4 or v6), opened on first use.
    asio::ip::udp::socket* associationSocket(const std::shared_ptr<AssociationState>& a, bool v6);
    asio::awaitable<void> answerFromTargets(std::shared_ptr<AssociationState> a,
                                            asio::ip::udp::socket* socket);
    /// Seals a datagram frame for the client and writes it at once when nothing else waits
    /// for the down leg; false when it must take the queue. A frame that does not fit is
    /// dropped (true).
    bool sendDatagramNow(std::uint64_t id, const proto::Addr& from,
                         std::span<const std::uint8_t> data);

    const Config& cfg_;
    Observations& obs_;
    asiox::Context ctx_;
    std::uint64_t index_;
    SessionID sid_;
    std::string keyHint_;
    std::unique_ptr<asiox::ByteStream> up_;
    std::unique_ptr<asiox::ByteStream> down_;
    std::optional<secureconn::Reader> reader_;
    std::optional<RecordOut> out_;
    diag::Logger log_;

    asiox::Event done_;
    error_code closeReason_;
    bool admitted_ = false;
    HelloSeen hello_;  // what the client announced in its hello
    /// Set by the "stop answering" fault: reader and writer stop touching the legs.
    bool silent_ = false;
    std::uint64_t framesReceived_ = 0;

    asiox::Queue<OutFrame> control_{64};   // PONG and WND: written before stream data
    asiox::Queue<OutFrame> outbound_{64};  // DATA, FIN and RST, in stream order
    std::vector<std::uint8_t> batch_;      // the plaintext of a batched record
    std::map<std::uint64_t, std::shared_ptr<StreamState>> streams_;
    // Datagrams for the client: taken in turn with stream frames, so neither kind stalls
    // the other.
    asiox::Queue<OutFrame> udpOut_{64};
    bool udpTurn_ = false;
    /// Set while the writer waits for frames with nothing sealed.
    bool writerWaiting_ = false;
    std::vector<std::uint8_t> udpAddress_;  // the address of the datagram being sent
    std::map<std::uint64_t, std::shared_ptr<AssociationState>> associations_;
    asiox::TaskGroup tasks_;
};

}  // namespace vantu::testserver
