#pragma once

#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "asiox/queue.hpp"
#include "mux/mux.hpp"
#include "proto/addr.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantu::mux {

class Pair;

/// Associations one pair carries at most.
inline constexpr std::size_t maxPairAssociations = 32;
/// Datagrams waiting in a pair's datagram queue at most; the rest of the queue's room is kept
/// for the frames that open and close associations.
inline constexpr std::size_t maxQueuedDatagrams = 32;
/// Room of a pair's datagram queue: datagrams and association open and close frames.
inline constexpr std::size_t udpQueueCapacity = 96;
/// Received datagrams an association holds for its reader.
inline constexpr std::size_t associationInboxCapacity = 32;

/// One datagram: the remote peer (the destination on the way out, the sender on the way in)
/// and the bytes.
struct Datagram {
    proto::Addr addr;
    std::vector<std::uint8_t> payload;
    /// When it arrived from the server (received datagrams only).
    asiox::TimePoint at{};
};

/// A datagram frame's payload, parsed: its address and a view of the bytes after it.
struct DatagramView {
    proto::Addr addr;
    std::span<const std::uint8_t> data;
};

/// Parses the payload of a datagram frame: an address whose port is not 0, then at most
/// `MaxDatagramPayload` bytes. A bad address keeps its codec error; port 0 is `ErrAddr`; too
/// many bytes are `ErrDatagramTooLarge`.
boost::system::result<DatagramView> ParseDatagramPayload(std::span<const std::uint8_t> payload);

/// Appends the payload of a datagram frame for `addr` and `data` to `out`. Checks as
/// `ParseDatagramPayload` does; on error nothing is appended.
error_code AppendDatagramPayload(std::vector<std::uint8_t>& out, const proto::Addr& addr,
                                 std::span<const std::uint8_t> data);

/// Takes one received datagram as it arrives, while the pair's reader waits: true when it is
/// dealt with, false when it should wait for `ReadDatagram` instead. It must not wait, nor
/// close the association.
using DatagramReceiver =
    std::function<bool(const proto::Addr& from, std::span<const std::uint8_t> data)>;

/// One datagram association as its user sees it: single datagrams, each tagged with the
/// remote address, until either side closes it.
///
/// Thread safety: none; one reading and any number of writing calls, on the pair's loop.
class DatagramConn {
public:
    virtual ~DatagramConn() = default;
    /// Offers each received datagram to `receiver` first, as it arrives, while nothing older
    /// waits for `ReadDatagram`; the ones it declines, and the association's end, still come
    /// through `ReadDatagram`. An empty receiver stops that. A connection that cannot do this
    /// ignores the call. The receiver must stay valid until the association is closed or the
    /// receiver replaced.
    virtual void SetReceiver(DatagramReceiver /*receiver*/) {}
    /// Waits for the next datagram from the server. Fails with the association's error once it
    /// has closed, or with `ctx`'s error when that ends first.
    virtual asio::awaitable<boost::system::result<Datagram>> ReadDatagram(
        const asiox::Context& ctx) = 0;
    /// Queues one datagram for `addr` without ever waiting; a full queue drops it
    /// ("mux: datagram queue is full").
    virtual error_code WriteDatagram(const proto::Addr& addr,
                                     std::span<const std::uint8_t> data) = 0;
    /// Ends when the association closes.
    virtual const asiox::Context& Context() const = 0;
    /// Closes the association; later calls do nothing. Always succeeds.
    virtual error_code Close() = 0;
};

/// Opens datagram associations: the pool, and whatever passes the call on to one.
class DatagramDialer {
public:
    virtual ~DatagramDialer() = default;
    virtual asio::awaitable<boost::system::result<std::unique_ptr<DatagramConn>>> OpenDatagrams(
        const asiox::Context& ctx) = 0;
};

/// An association on one pair. It is *opening* until the server accepts it, then *open*
/// until either side closes it or the pair closes; its id is never used again.
///
/// Thread safety: none; everything runs on the pair's loop.
class DatagramAssociation final : public DatagramConn {
public:
    /// Closes the association if its owner has not.
    ~DatagramAssociation() override;
    DatagramAssociation(const DatagramAssociation&) = delete;
    DatagramAssociation& operator=(const DatagramAssociation&) = delete;

    asio::awaitable<boost::system::result<Datagram>> ReadDatagram(
        const asiox::Context& ctx) override;
    error_code WriteDatagram(const proto::Addr& addr, std::span<const std::uint8_t> data) override;
    const asiox::Context& Context() const override { return ctx_; }
    error_code Close() override;
    void SetReceiver(DatagramReceiver receiver) override { receiver_ = std::move(receiver); }

    std::uint64_t id() const { return id_; }

private:
    // Only the pair makes associations and feeds them; see `Pair`.
    friend class Pair;
    DatagramAssociation(std::shared_ptr<Pair> pair, std::uint64_t id);

    /// Set once the server has accepted the association.
    asiox::Event& ready() { return ready_; }
    /// Received datagrams, waiting for the reader.
    asiox::Queue<Datagram>& inbox() { return in_; }
    /// Ends the association's context (the pair forgets the association itself).
    void end() {
        receiver_ = nullptr;
        ctx_.cancel();
    }
    /// Hands a received datagram to the receiver, when there is one and nothing older waits
    /// in the inbox; false when it goes to the inbox.
    bool deliver(const proto::Addr& from, std::span<const std::uint8_t> data) {
        return receiver_ && in_.empty() && receiver_(from, data);
    }

    std::shared_ptr<Pair> pair_;
    std::uint64_t id_;
    asiox::Context ctx_;
    asiox::Queue<Datagram> in_{associationInboxCapacity};
    asiox::Event ready_;
    DatagramReceiver receiver_;
};

/// An item of a pair's datagram queue: a datagram of an association, or a frame that opens
/// or closes one. A datagram holds its association's context (to skip it once the association
/// has closed); a control frame holds the timer that closes the pair when the frame is not
/// written in time.
struct UDPFrame {
    OutFrame frame;
    std::optional<asiox::Context> association;
    asiox::TimePoint queuedAt{};
    std::shared_ptr<asio::steady_timer> timeout;
};

}  // namespace vantu::mux
