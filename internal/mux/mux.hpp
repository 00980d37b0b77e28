#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "asiox/errors.hpp"
#include "proto/proto.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vantu::mux {

using namespace std::chrono_literals;

using proto::SessionID;

/// One leg of a pair. Shared, because a video session serves as both legs at once.
using Leg = std::shared_ptr<asiox::ByteStream>;

/// Dials one leg of a pair and returns the connection the sealed records run on, or the
/// failure with its detail (which "pair_connect_failed" reports).
using DialLegFunc = std::function<asio::awaitable<
    boost::system::result<std::unique_ptr<asiox::ByteStream>, asiox::DetailedError>>(
    const asiox::Context&, proto::Role, SessionID)>;
/// Dials both legs at once (they may be one connection that serves both directions).
using DialPairFunc = std::function<asio::awaitable<boost::system::result<std::pair<Leg, Leg>>>(
    const asiox::Context&, SessionID)>;
/// Asks whether the key's access has ended; true turns a failed attempt into "access ended".
using CheckAccessFunc = std::function<asio::awaitable<bool>(const asiox::Context&)>;

/// The durations of the multiplexer. The defaults are the protocol's; tests shorten them.
struct Timing {
    asiox::Clock::duration pingIdle = proto::PingIdle;
    asiox::Clock::duration pingTimeout = proto::PingTimeout;
    /// How long a FIN may wait for room on a jammed stream queue before the pair gives up.
    asiox::Clock::duration finTimeout = 12s;
    /// Limit of one pair handshake.
    asiox::Clock::duration handshakeTimeout = 12s;
    /// Time budget of opening a datagram association, over all the pairs tried.
    asiox::Clock::duration datagramOpenTimeout = 5s;
    /// Time a queued frame that opens or closes an association has to be written.
    asiox::Clock::duration udpControlTimeout = 12s;
    /// A datagram this old or older is dropped instead of delivered or sent.
    asiox::Clock::duration datagramMaxAge = 250ms;
};

/// Credit goes back in a WND frame after every 512 KiB the application read.
inline constexpr std::int64_t creditThreshold = proto::InitialStreamWindow / 2;

/// Largest datagram: a frame payload less the longest address (259 bytes).
inline constexpr std::size_t MaxDatagramPayload = 16125;

/// Capacity of a pair's stream and control queues.
inline constexpr std::size_t frameQueueCapacity = 64;

/// The pair's writer seals the frames already queued into records and writes them together,
/// up to about this many bytes per write.
inline constexpr std::size_t writeBatchBytes = 131072;

/// A frame waiting for the pair's writer; it owns its payload.
struct OutFrame {
    std::uint64_t id = 0;
    proto::FrameType type = proto::FrameDATA;
    std::vector<std::uint8_t> payload;
};

}  // namespace vantu::mux
