#pragma once

#include "proto/addr.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantu::socks {

// The SOCKS5 UDP relay's datagrams (RFC 1928, section 7), as plain functions over bytes:
// RSV (2 bytes, 0), FRAG (1 byte, 0: fragments are not supported), the address in the same
// encoding as a request's (type byte, address, big-endian port), then the payload.

/// The relay's receive buffer; a datagram that fills it is taken as too large.
inline constexpr std::size_t udpReceiveBuffer = 16388;

/// How long a datagram for the client may wait for room on the relay's socket.
inline constexpr std::chrono::milliseconds udpSendTimeout{250};

/// Why a datagram from the client is dropped, or `ok`.
enum class UDPCheck {
    ok,
    tooShort,         ///< fewer than 4 bytes
    tooLong,          ///< filled the receive buffer
    reserved,         ///< an RSV byte is not 0
    fragment,         ///< FRAG is not 0
    badAddress,       ///< the address does not parse
    portZero,         ///< the destination port is 0
    payloadTooLarge,  ///< more payload than a datagram association carries
};

/// A datagram from the client, parsed.
struct UDPRequest {
    UDPCheck check = UDPCheck::ok;
    proto::Addr dst;                        ///< for `ok`
    std::span<const std::uint8_t> payload;  ///< for `ok`: points into the input
};

/// Checks and parses one datagram as a SOCKS5 client sends it to the relay.
UDPRequest parseUDPDatagram(std::span<const std::uint8_t> b);

/// Appends the relay's header for a datagram from `src`: 00 00 00 and the encoded address.
/// An address that does not encode gives its error and appends nothing.
boost::system::error_code appendUDPHeader(std::vector<std::uint8_t>& out, const proto::Addr& src);

/// Whether a UDP ASSOCIATE request fits the client at `peer` (an IPv4-mapped `peer` is
/// compared as IPv4): the name "localhost", an unspecified address (0.0.0.0 or ::), or the
/// client's own address. The requested port never matters here.
bool matchesUDPRequest(const proto::Addr& requested, const boost::asio::ip::address& peer);

}  // namespace vantu::socks
