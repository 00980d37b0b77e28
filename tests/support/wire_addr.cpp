/*
 * Assembles address bytes and datagram payloads by hand, each address ending in its port, high
 * byte first.
 */
#include "support/wire_addr.hpp"

#include "proto/proto.hpp"
#include "textx/big_endian.hpp"

namespace vantu::testing {

std::vector<std::uint8_t> ipv4Wire(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    std::vector<std::uint8_t> b = {proto::AddrIPv4, ip[0], ip[1], ip[2], ip[3]};
    textx::appendBE16(b, port);
    return b;
}

std::vector<std::uint8_t> nameWire(std::string_view host, std::uint16_t port) {
    std::vector<std::uint8_t> b;
    // The 4 extra bytes are the type, the length and the two port bytes: a 9-byte host gives 13.
    b.reserve(host.size() + 4);
    b.push_back(proto::AddrDomain);
    // The length is a single byte, so host must not exceed 255 bytes.
    b.push_back(static_cast<std::uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
    textx::appendBE16(b, port);
    return b;
}

std::vector<std::uint8_t> loopbackDatagram(std::uint16_t port,
                                           const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> b = ipv4Wire({127, 0, 0, 1}, port);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace vantu::testing
