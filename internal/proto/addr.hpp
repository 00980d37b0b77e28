#pragma once

#include "proto/errors.hpp"
#include "proto/proto.hpp"

#include <boost/system/result.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::proto {

using boost::system::result;

/// The bytes of an IP address held inline: empty, 4 bytes (IPv4) or 16 bytes (IPv6).
/// Other lengths up to 16 can be held so that an encoder can refuse them; longer ones are a
/// programming error and throw std::length_error.
class IPBytes {
public:
    static constexpr std::size_t Capacity = 16;

    IPBytes() = default;
    /// From any contiguous bytes: a span, a vector, a std::array.
    template <std::ranges::contiguous_range R>
    requires std::same_as<std::ranges::range_value_t<R>, std::uint8_t> IPBytes(
        const R& b) {  // NOLINT(google-explicit-constructor): an address is its bytes
        assign({std::ranges::data(b), std::ranges::size(b)});
    }
    IPBytes(std::initializer_list<std::uint8_t> b) { assign({b.begin(), b.size()}); }

    /// Replaces the content; throws std::length_error for more than 16 bytes.
    void assign(std::span<const std::uint8_t> b);

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + size_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::span<const std::uint8_t> span() const noexcept { return {bytes_.data(), size_}; }

    friend bool operator==(const IPBytes& a, const IPBytes& b) noexcept {
        return std::ranges::equal(a.span(), b.span());
    }

private:
    std::array<std::uint8_t, Capacity> bytes_{};
    std::uint8_t size_ = 0;
};

/// True when `ip` is 16 bytes in IPv4-mapped form (ten zero bytes, 0xFF 0xFF, IPv4 address).
bool IsIPv4Mapped(std::span<const std::uint8_t> ip) noexcept;

/// Text form of an IP address: dotted quad for 4 bytes and for IPv4-mapped 16 bytes, the
/// compressed lower-case form (RFC 5952) for other 16-byte addresses. Any other length, which
/// no valid address has, gives "?" followed by the bytes in hexadecimal, so that logs show it.
std::string FormatIP(std::span<const std::uint8_t> ip);

/// The destination of a stream or the peer of a datagram.
struct Addr {
    AddrType Type = AddrType{};  ///< which of `Host` and `IP` is meaningful
    std::string Host;            ///< host name, for `AddrDomain`
    IPBytes IP;                  ///< address bytes, for `AddrIPv4` and `AddrIPv6`
    std::uint16_t Port = 0;      ///< port

    /// Appends the wire encoding (type byte, address, big-endian port) to `b`.
    /// `AddrIPv4` takes a 4-byte or IPv4-mapped 16-byte `IP` and writes 4 bytes; `AddrIPv6`
    /// takes 16 bytes, or 4 bytes that it widens to the IPv4-mapped form; `AddrDomain`
    /// writes `NormalizeHost(Host)`, which must be 1 to 255 bytes. Anything else gives
    /// `ErrAddr` and nothing is appended. The port is not checked.
    [[nodiscard]] error_code AppendSYN(std::vector<std::uint8_t>& b) const;

    /// "host:port", where host is `Host` for `AddrDomain` and the text of `IP` otherwise;
    /// a host containing ":" is put in square brackets.
    std::string String() const;

    friend bool operator==(const Addr&, const Addr&) = default;
};

/// A parsed address and the bytes of the buffer after its port.
struct ParsedAddr {
    Addr addr;
    std::span<const std::uint8_t> rest;
};

/// Parses an address from the front of `b`. Too few bytes give `ErrShortBuffer`; an unknown
/// type byte, or a host name that `AppendSYN` could not write again as the same name (empty,
/// over 255 bytes or still ending in "." once normalised), gives `ErrAddr`. The host name is
/// passed through `NormalizeHost`; its characters are not validated. What parses is written
/// again by `AppendSYN` as the same address.
result<ParsedAddr> ParseAddr(std::span<const std::uint8_t> b);

/// Removes one trailing "." and maps the name to lower case with the full Unicode mapping
/// (so it may change length: U+0130 becomes "i" followed by U+0307). Every component that
/// compares, caches or sends a host name passes it through here first.
/// Bytes that are not valid UTF-8 are replaced, one maximal ill-formed sequence at a time, by
/// U+FFFD, so that the result is always valid UTF-8.
std::string NormalizeHost(std::string_view h);

}  // namespace vantu::proto
