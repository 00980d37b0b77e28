#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

/// Wire protocol shared by every pair: constants, frame types, leg roles and address types.
namespace vantu::proto {

/// Version byte of a hello.
inline constexpr std::uint8_t Version = 1;
/// Bytes in a pair's session id.
inline constexpr std::size_t SessionIDLen = 16;
/// A pair's random session id, which both of its legs carry.
using SessionID = std::array<std::uint8_t, SessionIDLen>;
/// Stream id of frames that concern the pair as a whole.
inline constexpr std::uint64_t ControlStream = 0;
/// Largest frame payload, in bytes.
inline constexpr std::size_t MaxFramePayload = 16384;
/// Largest record plaintext, in bytes.
inline constexpr std::size_t MaxRecordPayload = 65535;
/// Bytes of the per-direction key-derivation salt.
inline constexpr std::size_t SaltLen = 32;
/// AEAD nonce length.
inline constexpr std::size_t NonceLen = 12;
/// Derived record key length.
inline constexpr std::size_t KeyLen = 32;
/// Nonce-counter value at which a record writer must be retired (2^32).
inline constexpr std::uint64_t MaxRecordsPerConn = std::uint64_t{1} << 32;
/// Initial send window of a stream, in bytes.
inline constexpr std::uint32_t InitialStreamWindow = 1048576;
/// Silence after which a pair is probed.
inline constexpr std::chrono::seconds PingIdle{15};
/// Time a probe has to be answered.
inline constexpr std::chrono::seconds PingTimeout{5};
/// Capability bit: the pair carries datagrams.
inline constexpr std::uint32_t CapUDP = 2;

/// Type byte of a frame. The enum has a fixed underlying type so that a parsed frame can hold
/// any received byte: values outside the named ones are a protocol violation for the pair to
/// judge, not for the codec.
enum FrameType : std::uint8_t {
    FrameSYN = 1,         ///< opens a stream; payload is the address
    FrameDATA = 2,        ///< stream data, at most MaxFramePayload bytes
    FrameFIN = 3,         ///< end of a stream direction
    FrameRST = 4,         ///< stream reset, or admission code on stream 0 during the handshake
    FrameWND = 5,         ///< 4-byte big-endian credit
    FramePING = 6,        ///< 8-byte big-endian sequence number
    FramePONG = 7,        ///< echoes the payload of a PING
    FrameHELLO = 8,       ///< handshake hello, once per pair and side
    FramePAD = 9,         ///< padding, ignored
    FrameUDPOpen = 10,    ///< opens a datagram association
    FrameDatagram = 11,   ///< address followed by one datagram
    FrameUDPClose = 12,   ///< closes a datagram association
    FrameUDPOpened = 13,  ///< the server accepted a datagram association
};

/// Names a leg of a pair.
enum Role : std::uint8_t {
    RoleUp = 1,    ///< carries client-to-server bytes
    RoleDown = 2,  ///< carries server-to-client bytes
};

/// Kind of an address; the numbers match the SOCKS5 address types.
enum AddrType : std::uint8_t {
    AddrIPv4 = 1,
    AddrDomain = 3,
    AddrIPv6 = 4,
};

}  // namespace vantu::proto
