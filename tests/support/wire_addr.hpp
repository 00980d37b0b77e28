#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantu::testing {

/// The wire form of an address as SOCKS5 requests, relay datagrams and datagram frames carry
/// it: the type byte, the address, the port in network byte order. Tests write the bytes
/// themselves so that they check the encoder instead of reusing it.
std::vector<std::uint8_t> ipv4Wire(std::array<std::uint8_t, 4> ip, std::uint16_t port);
std::vector<std::uint8_t> nameWire(std::string_view host, std::uint16_t port);

/// A datagram frame's payload from 127.0.0.1:`port` (or to it) carrying `data`.
std::vector<std::uint8_t> loopbackDatagram(std::uint16_t port,
                                           const std::vector<std::uint8_t>& data);

}  // namespace vantu::testing
