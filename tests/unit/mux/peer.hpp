#pragma once

// The server end of one pair, driven step by step by a test.

#include "asiox/tcp_stream.hpp"
#include "mux/admission.hpp"
#include "mux/pair.hpp"
#include "proto/codec.hpp"
#include "secureconn/secureconn.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vantu::mux::test {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes testPSK(32, 0x5C);

/// A frame that owns its payload.
struct OwnedFrame {
    std::uint64_t id = 0;
    proto::FrameType type = proto::FrameDATA;
    std::uint8_t flags = 0;
    Bytes payload;
};

/// Encodes frames back to back, as one record's plaintext.
Bytes encode(const std::vector<OwnedFrame>& frames);

struct Peer {
    std::unique_ptr<asiox::TcpStream> up;    // server end of the up leg
    std::unique_ptr<asiox::TcpStream> down;  // server end of the down leg
    std::optional<secureconn::Reader> reader;
    std::optional<secureconn::Writer> writer;
    Hello clientHello;

    /// Sends the down salt, reads the client's salt and hello.
    asio::awaitable<void> acceptHello();
    /// Sends one record with these bytes as plaintext.
    asio::awaitable<void> sendRecord(Bytes plain);
    asio::awaitable<void> send(std::vector<OwnedFrame> frames);
    /// Reads the next record from the client and returns its frames.
    asio::awaitable<std::vector<OwnedFrame>> readRecord();
    /// Reads frames until one of `type` arrives (bounded), returning it; skips others.
    asio::awaitable<OwnedFrame> readUntil(proto::FrameType type);
};

/// The tests' look at a pair's insides.
struct PairInternals {
    /// The stream queue (SYN, DATA and FIN frames) has no room left.
    static bool streamQueueFull(const Pair& p) { return p.outbound_.full(); }
};

/// A connected, started pair and the peer that serves it.
struct Connected {
    std::shared_ptr<Pair> pair;
    std::unique_ptr<Peer> peer;
};

/// Dials two loopback legs, runs the handshake against a peer that accepts with `serverCaps`,
/// and starts the pair. `wrapUp`, when given, puts a layer of the test's between the pair and
/// its up leg.
asio::awaitable<Connected> connectPair(Timing timing = {}, std::uint32_t serverCaps = 0,
                                       std::function<Leg(Leg)> wrapUp = {});

}  // namespace vantu::mux::test
