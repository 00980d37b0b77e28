#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"
#include "diag/log.hpp"
#include "testserver/leg_acceptor.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantu::testserver {

class Chaos;

/// What the server answers to a client hello.
enum class AdmissionPolicy {
    Accept,              ///< every hello is accepted (a device proof is still checked and noted)
    Refuse,              ///< every hello is refused with `Config::refuseCode`
    RequireDeviceProof,  ///< only a hello with a valid device proof is accepted; else code 1
};

/// The result of checking the device proof of a hello.
enum class ProofVerdict {
    Absent,     ///< the hello carried no proof
    Valid,      ///< the signature verifies over this pair's session id and salts
    Invalid,    ///< well-formed, but the key or the signature does not verify
    Malformed,  ///< the proof bytes do not follow the layout
};

/// One client hello as the server saw it, with the server's answer.
struct HelloSeen {
    SessionID sessionID{};
    std::uint32_t caps = 0;
    /// Everything after the fixed part of the hello: the device proof, if any.
    std::vector<std::uint8_t> extra;
    ProofVerdict proof = ProofVerdict::Absent;
    int proofVersion = 0;  ///< 1 or 2 for a well-formed proof, else 0
    std::string deviceName;
    std::string deviceOS;
    /// Key hint the legs announced (empty for leg mode "none").
    std::string keyHint;
    /// 0 when the pair was accepted, else the admission code it was refused with.
    std::uint8_t answer = 0;
};

/// How the server answers a client that asks for a datagram association.
enum class UDPOpenAnswer {
    Accept,         ///< accepts it
    Refuse,         ///< refuses it (a close frame for the id)
    Silent,         ///< never answers
    AcceptTwice,    ///< accepts it twice, which the client must refuse
    DatagramFirst,  ///< sends a datagram for it before accepting it, which the client must refuse
};

/// Misbehaviour on demand, so that tests can see the client cope with it. Everything is off
/// by default.
struct Faults {
    /// Close the down leg once this many bytes (salt included) have gone out on it.
    std::optional<std::uint64_t> closeDownAfter;
    /// Close the up leg once this many bytes (salt included) have been read from it.
    std::optional<std::uint64_t> closeUpAfter;
    /// Flip one byte of the sealed payload of the down leg's record with this index
    /// (0 is the handshake answer).
    std::optional<std::uint64_t> corruptRecord;
    /// Stop reading and writing (and so answer no PING) once this many frames have been
    /// received after the handshake; 0 stops right after the server hello.
    std::optional<std::uint64_t> stopAnsweringAfter;
    /// Plaintext of one record sent right after the server hello, as it is: for example a
    /// SYN, a second HELLO or a frame of an unknown type, which the client must refuse.
    std::vector<std::uint8_t> recordAfterHello;
    /// Send the down-leg salt only after the client hello has arrived. A correct client waits
    /// for the salt first, so the handshake never completes.
    bool saltAfterHello = false;
    /// Random faults on every pair's legs (chaos.hpp); none when empty.
    std::shared_ptr<Chaos> chaos;
    /// Answer to datagram associations; see also `Config::caps`.
    UDPOpenAnswer udpOpen = UDPOpenAnswer::Accept;
    /// Right after accepting an association, send a datagram for an id the client never
    /// opened, which the client must ignore.
    bool udpUnknownDatagram = false;
};

/// Time limits; the defaults match the client's own, tests shorten them.
struct Durations {
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(12);
    /// Time a new connection has to announce its leg.
    std::chrono::steady_clock::duration legAnnounce = std::chrono::seconds(8);
    /// Time the first leg of a pair waits for the second.
    std::chrono::steady_clock::duration pairWait = std::chrono::seconds(10);
    /// Time to resolve and connect a stream's target.
    std::chrono::steady_clock::duration targetConnect = std::chrono::seconds(8);
};

/// A stream destination that the server sends elsewhere, so that tests can give pages names:
/// `host` (any letter case) with `port`, or with any port when `port` is none, goes to `to`
/// (and to `toPort` instead of the asked port when that is set).
struct TargetMapping {
    std::string host;
    std::optional<std::uint16_t> port;
    asio::ip::address to;
    std::optional<std::uint16_t> toPort;
};

/// Settings of a `Server`.
struct Config {
    /// Where to listen; port 0 picks a free one (see `Server::localEndpoint`).
    asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
    /// The client key shared with the clients (32 bytes).
    std::vector<std::uint8_t> psk;
    /// Leg mode; null means "none".
    std::shared_ptr<LegAcceptor> acceptor;

    AdmissionPolicy admission = AdmissionPolicy::Accept;
    /// Admission code (1 to 4) of `AdmissionPolicy::Refuse`.
    std::uint8_t refuseCode = 1;
    /// When set, decides instead of `admission`: 0 accepts, 1 to 4 refuse with that code.
    std::function<std::uint8_t(const HelloSeen&)> admit;
    /// Capability bits of the server hello (`proto::CapUDP` or 0). With `CapUDP`, pairs whose
    /// client offered it too carry datagram associations: datagrams go to UDP targets (the
    /// same addresses as stream targets; of the names only "localhost") and their answers
    /// come back with the sender's address.
    std::uint32_t caps = 0;

    /// Streams may reach any address; by default only 127.0.0.0/8, ::1 and names that
    /// resolve to nothing else.
    bool allowNonLoopback = false;
    /// Destinations sent elsewhere, first match wins; a mapped name is never looked up.
    std::vector<TargetMapping> mapTargets;
    /// Pack as many waiting frames as fit into one record instead of one frame per record.
    bool batchFrames = false;

    std::size_t maxPairs = 256;
    std::size_t maxPendingLegs = 64;
    std::size_t maxStreamsPerPair = 1024;

    Durations durations;
    Faults faults;
    diag::Logger logger;
};

/// Per-stream figures, kept after the stream has ended.
struct StreamStats {
    std::uint64_t pairIndex = 0;  ///< order of the pair's acceptance, from 1
    std::uint64_t id = 0;
    std::string target;
    bool refused = false;  ///< the target was not allowed or could not be reached
    bool finished = false;
    std::uint64_t sentToClient = 0;        ///< DATA payload bytes sent
    std::uint64_t creditReceived = 0;      ///< credit from the client's WND frames
    std::uint64_t maxOutstanding = 0;      ///< most DATA bytes ever sent and not yet credited
    std::uint64_t windowStalls = 0;        ///< times the relay found no window and waited
    std::uint64_t receivedFromClient = 0;  ///< DATA payload bytes received
    std::uint64_t writtenToTarget = 0;     ///< bytes the target has taken
    std::uint64_t creditSent = 0;          ///< credit granted in WND frames
};

/// What the server has done, for tests to look at. `changed` fires after every update, so
/// a test waits for a condition with `asiox::waitUntil` instead of sleeping.
struct Observations {
    std::vector<HelloSeen> hellos;
    std::uint64_t legsRejected = 0;  ///< bad announcement, no partner, duplicate, limits
    std::uint64_t pairsAccepted = 0;
    std::uint64_t pairsRefused = 0;
    std::uint64_t pairsClosed = 0;  ///< accepted pairs that have ended
    std::uint64_t streamsOpened = 0;
    std::uint64_t streamsRefused = 0;
    std::uint64_t pingsAnswered = 0;
    std::uint64_t bytesDown = 0;  ///< bytes written on down legs, salts included
    std::uint64_t bytesUp = 0;    ///< record plaintext bytes read from up legs
    /// Largest `StreamStats::maxOutstanding` of any stream.
    std::uint64_t maxOutstanding = 0;
    std::uint64_t associationsOpened = 0;   ///< datagram associations accepted
    std::uint64_t associationsRefused = 0;  ///< refused, or never answered
    std::uint64_t associationsClosed = 0;   ///< closed by the client
    std::uint64_t datagramsFromClient = 0;
    std::uint64_t datagramsToTargets = 0;
    std::uint64_t datagramsToClient = 0;
    /// Datagrams that could not be relayed: a target not allowed, a full socket, too large.
    std::uint64_t datagramsDropped = 0;
    std::vector<std::shared_ptr<StreamStats>> streams;
    /// Reason of the last pair close, as an error.
    boost::system::error_code lastCloseReason;

    asiox::Notifier changed;
    void touch() { changed.notifyAll(); }
};

}  // namespace vantu::testserver
