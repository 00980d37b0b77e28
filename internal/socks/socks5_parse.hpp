#pragma once

#include "proto/addr.hpp"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantu::socks {

// SOCKS5 (RFC 1928) and its user name and password sub-negotiation (RFC 1929), as plain
// functions over the bytes received so far. Each parses one message from the front of its
// input and says how many bytes it used; the caller reads more when told so.

inline constexpr std::uint8_t socksVersion = 0x05;
inline constexpr std::uint8_t authVersion = 0x01;
inline constexpr std::uint8_t methodNoAuth = 0x00;
inline constexpr std::uint8_t methodUserPass = 0x02;
inline constexpr std::uint8_t methodNone = 0xFF;
inline constexpr std::uint8_t cmdConnect = 0x01;
inline constexpr std::uint8_t cmdBind = 0x02;
inline constexpr std::uint8_t cmdUDPAssociate = 0x03;

/// Reply codes of the 10-byte reply.
inline constexpr std::uint8_t repSucceeded = 0x00;
inline constexpr std::uint8_t repFailure = 0x01;
inline constexpr std::uint8_t repCommandNotSupported = 0x07;

/// The reply "05 REP 00 01 0.0.0.0:0": every reply of the TCP side names no bound address.
std::array<std::uint8_t, 10> socksReply(std::uint8_t rep);

/// How parsing one message ended.
enum class Parse {
    ok,        ///< `value` is set and `used` bytes belong to the message
    needMore,  ///< the message is incomplete; read more and parse again
    bad,       ///< the message is malformed; the connection ends without a reply
};

template <class T>
struct Step {
    Parse status = Parse::needMore;
    T value{};
    std::size_t used = 0;
    /// For `bad`: why, when there is a package error for it (`errUnsupported`).
    boost::system::error_code ec;
};

/// VER NMETHODS METHODS...; `methods` points into the input.
struct Greeting {
    std::span<const std::uint8_t> methods;
    bool offers(std::uint8_t method) const;
};

/// VER ULEN UNAME PLEN PASSWD; the views point into the input.
struct UserPass {
    std::string_view user;
    std::string_view password;
};

/// VER CMD RSV followed by the destination.
struct Request {
    std::uint8_t cmd = 0;
    std::uint8_t rsv = 0;
    proto::Addr addr;
};

/// A greeting whose first byte is not 05 is bad as soon as that byte is there.
Step<Greeting> parseGreeting(std::span<const std::uint8_t> b);
/// A sub-negotiation whose first byte is not 01 is bad as soon as that byte is there.
Step<UserPass> parseUserPass(std::span<const std::uint8_t> b);
/// Bad when VER is not 05 (once the four fixed bytes are there) or the address is bad.
Step<Request> parseRequest(std::span<const std::uint8_t> b);

/// The destination after ATYP: 4 address bytes (type 1), a length byte and that many name
/// bytes (type 3, normalised; an empty name is kept as is) or 16 address bytes (type 4),
/// then a big-endian port, any value. Another `atyp` is bad with `errUnsupported`.
Step<proto::Addr> readSocksAddr(std::span<const std::uint8_t> b, std::uint8_t atyp);

}  // namespace vantu::socks
