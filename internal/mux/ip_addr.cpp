#include "mux/ip_addr.hpp"

#include <algorithm>

namespace vantu::mux {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        // This conversion throws for an address that is not mapped, so the test above has to come
        // first.
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a;
}

bool IsLoopback(const ip::address& a) {
    return Unmapped(a).is_loopback();
}

proto::Addr ToAddr(const ip::address& address, std::uint16_t port) {
    const ip::address a = Unmapped(address);
    proto::Addr out;
    if (a.is_v4()) {
        out.Type = proto::AddrIPv4;
        out.IP = a.to_v4().to_bytes();
    } else {
        out.Type = proto::AddrIPv6;
        out.IP = a.to_v6().to_bytes();
    }
    out.Port = port;
    return out;
}

std::optional<ip::address> ToIP(const proto::Addr& a) {
    if (a.Type == proto::AddrDomain) {
        return std::nullopt;
    }
    // For IP addresses the number of bytes decides the family; Type is consulted only to rule out
    // host names.
    if (a.IP.size() == 4) {
        return ip::address_v4({a.IP[0], a.IP[1], a.IP[2], a.IP[3]});
    }
    if (a.IP.size() == 16) {
        ip::address_v6::bytes_type b{};
        std::copy(a.IP.begin(), a.IP.end(), b.begin());
        return Unmapped(ip::address_v6(b));
    }
    return std::nullopt;
}

}  // namespace vantu::mux
