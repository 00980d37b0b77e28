#pragma once

#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "asiox/queue.hpp"
#include "asiox/task_group.hpp"
#include "diag/log.hpp"
#include "mux/datagram.hpp"
#include "mux/mux.hpp"
#include "proto/addr.hpp"
#include "proto/codec.hpp"
#include "secureconn/secureconn.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vantu::mux {

class Stream;

namespace test {
/// The package's tests' look at a pair's insides (defined by the tests).
struct PairInternals;
}  // namespace test

/// One multiplexed tunnel connection: an up leg on which the writer task sends sealed
/// records of frames, a down leg from which the reader task opens the server's records, and a
/// health task that probes a silent server. It lives until its first fatal condition and is
/// then closed once and for all; the pool replaces it.
///
/// Thread safety: none; everything runs on the pair's event loop. A pair's tasks keep it
/// alive until they end, which `close()` brings about.
class Pair : public std::enable_shared_from_this<Pair> {
public:
    Pair(const asio::any_io_executor& ex, secureconn::Writer send, secureconn::Reader recv, Leg up,
         Leg down, std::uint32_t caps, Timing timing = {});
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair();

    /// Starts the read loop, the write loop and the health task.
    void start();
    /// Set once, when the pair closes.
    asiox::Event& Done() { return done_; }
    bool Ready() const { return !closed_; }

    /// Opens a stream to `addr`: takes an id, queues the SYN (waiting for room) and returns at
    /// once; the server refuses a stream by resetting it.
    asio::awaitable<boost::system::result<std::unique_ptr<Stream>>> openStream(
        const asiox::Context& ctx, const proto::Addr& addr);

    /// Opens a datagram association: queues the open frame and waits until the server accepts
    /// it ("mux: peer refused the UDP association" when it refuses or the pair closes first).
    asio::awaitable<boost::system::result<std::unique_ptr<DatagramAssociation>>> openDatagrams(
        const asiox::Context& ctx);
    /// The first half of `openDatagrams`: takes an id and queues the open frame.
    boost::system::result<std::unique_ptr<DatagramAssociation>> beginDatagrams(
        const asiox::Context& ctx);

    /// Closes the pair; only the first call has an effect. No error means an orderly shutdown.
    void close(error_code err = {});

    /// Returns once every task of the pair has ended.
    asio::awaitable<void> wait();

    void setLogger(diag::Logger logger) { logger_ = std::move(logger); }
    const diag::Logger& logger() const { return logger_; }
    std::uint32_t caps() const { return caps_; }
    asiox::TimePoint started() const { return started_; }
    /// The local IP address of the up leg when the pair was made (none when the leg is not
    /// a TCP connection); it stays known after the legs are closed.
    const std::optional<boost::asio::ip::address>& localIP() const { return localIP_; }
    std::uint64_t txBytes() const { return tx_; }
    std::uint64_t rxBytes() const { return rx_; }
    /// Datagrams the pair has dropped so far.
    std::uint64_t udpDrops() const { return udpDrops_; }
    const asio::any_io_executor& executor() const { return ex_; }

    /// The close reason word of an error, as the "pair_closed" event reports it.
    static std::string reasonOf(const error_code& err);

private:
    // Streams and associations are the pair's own parts: they reach it through the members
    // below, which their users never see.
    friend class Stream;
    friend class DatagramAssociation;
    friend struct test::PairInternals;

    // For streams.
    asiox::Queue<OutFrame>& outbound() { return outbound_; }
    asiox::Queue<OutFrame>& control() { return control_; }
    const Timing& timing() const { return timing_; }
    void removeStream(std::uint64_t id) { streams_.erase(id); }
    /// Runs a task that belongs to the pair (a FIN waiting for room).
    void spawn(asio::awaitable<void> task) { tasks_.spawn(std::move(task)); }

    // For datagram associations.
    /// Sends one datagram of `assoc` to `addr` without waiting: straight into a record when
    /// nothing else waits for the up leg, else through the datagram queue, or drops it.
    error_code writeDatagram(DatagramAssociation& assoc, const proto::Addr& addr,
                             std::span<const std::uint8_t> data);
    /// Removes `assoc` from the pair and queues its close frame, when it is still there.
    error_code forgetAssociation(DatagramAssociation& assoc);
    void countDatagramDrop() { ++udpDrops_; }

    // The pair's own work.
    /// Queues an open or close frame for association `id` without waiting; it must be
    /// written within the limit, or the pair closes ("udp_lifecycle_failed").
    error_code queueUDPControl(std::uint64_t id, proto::FrameType kind);
    asio::awaitable<void> readLoop(std::shared_ptr<Pair> self);
    asio::awaitable<void> writeLoop(std::shared_ptr<Pair> self);
    asio::awaitable<void> health(std::shared_ptr<Pair> self);
    /// The next frame for the writer, if any is waiting.
    std::optional<OutFrame> nextFrame();
    /// The next datagram or association frame for the writer; stale datagrams are dropped.
    std::optional<OutFrame> nextDatagram();
    /// Seals `f` into the writer's pending records; false when that closed the pair.
    bool sealFrame(const OutFrame& f);
    asio::awaitable<error_code> dispatch(const proto::Frame& f);
    error_code dispatchUDP(const proto::Frame& f);
    /// The write loop's look at an item of the datagram queue: false when it is dropped.
    bool takeDatagram(UDPFrame& item);
    /// Ends every association and empties the datagram queue (the pair is closing).
    void endAssociations();
    /// Stops the limits of the open and close frames of the write just done (or of a pair
    /// that is closing).
    void releaseWrittenUDPControl();
    /// True when a frame may be sealed and written by its producer at once: the writer waits
    /// with nothing queued and nothing sealed, so nothing can overtake or be overtaken.
    bool writerIdle() const;
    /// Seals one frame of `pieces` and writes it at once as far as the up leg takes it; the
    /// writer is woken for the rest. False when that closed the pair.
    bool writeNow(std::uint64_t id, proto::FrameType type,
                  std::span<const std::span<const std::uint8_t>> pieces);
    /// Adds the lengths of the first `whole` records of `batchLens_` to the sent bytes.
    void countWritten(std::size_t whole);

    asio::any_io_executor ex_;
    std::uint32_t caps_;
    secureconn::Writer send_;
    secureconn::Reader recv_;
    Leg up_;
    Leg down_;
    std::optional<boost::asio::ip::address> localIP_;
    Timing timing_;
    asiox::Queue<OutFrame> outbound_{frameQueueCapacity};
    asiox::Queue<OutFrame> control_{frameQueueCapacity};
    asiox::Event done_;
    bool closed_ = false;  // set by the first `close()`, with `done_`
    diag::Logger logger_;
    asiox::TimePoint started_;
    std::uint64_t tx_ = 0;
    std::vector<std::size_t> batchLens_;  // encoded frames sealed and not yet written whole
    // Set while the writer waits for frames; a producer that writes its datagram itself
    // wakes the writer through the datagram queue's notifier when the leg did not take all
    // of it.
    bool writerWaiting_ = false;
    std::uint64_t rx_ = 0;
    asiox::TimePoint lastRecv_;
    std::uint64_t pingSeq_ = 0;
    std::uint64_t udpDrops_ = 0;
    std::unordered_map<std::uint64_t, Stream*> streams_;
    // Datagrams and association frames for the writer; each waiting datagram holds one of
    // the `udpSlots_` tokens.
    asiox::Queue<UDPFrame> udpOut_{udpQueueCapacity};
    std::size_t udpSlots_ = maxQueuedDatagrams;
    bool udpTurn_ = false;
    // Limits of the open and close frames in the write in progress.
    std::vector<std::shared_ptr<asio::steady_timer>> writtenUDPControl_;
    std::vector<std::uint8_t> udpAddress_;  // the address of the datagram being written
    std::unordered_map<std::uint64_t, DatagramAssociation*> udp_;
    std::uint64_t nextID_ = 1;
    asiox::TaskGroup tasks_;
};

}  // namespace vantu::mux
