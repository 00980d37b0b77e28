#include "mux/mux.hpp"
#include "socks/udp.hpp"

namespace vantu::socks {

namespace ip = boost::asio::ip;

UDPRequest parseUDPDatagram(std::span<const std::uint8_t> b) {
    UDPRequest r;
    if (b.size() < 4) {
        r.check = UDPCheck::tooShort;
        return r;
    }
    if (b.size() >= udpReceiveBuffer) {
        r.check = UDPCheck::tooLong;
        return r;
    }
    if (b[0] != 0 || b[1] != 0) {
        r.check = UDPCheck::reserved;
        return r;
    }
    if (b[2] != 0) {
        r.check = UDPCheck::fragment;
        return r;
    }
    auto parsed = proto::ParseAddr(b.subspan(3));
    if (!parsed) {
        r.check = UDPCheck::badAddress;
        return r;
    }
    if (parsed->addr.Port == 0) {
        r.check = UDPCheck::portZero;
        return r;
    }
    if (parsed->rest.size() > mux::MaxDatagramPayload) {
        r.check = UDPCheck::payloadTooLarge;
        return r;
    }
    r.dst = std::move(parsed->addr);
    r.payload = parsed->rest;
    return r;
}

boost::system::error_code appendUDPHeader(std::vector<std::uint8_t>& out, const proto::Addr& src) {
    const std::size_t start = out.size();
    out.insert(out.end(), {0, 0, 0});
    if (auto ec = src.AppendSYN(out)) {
        out.resize(start);
        return ec;
    }
    return {};
}

ip::address unmapped(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a;
}

bool isLoopback(const ip::address& a) {
    return unmapped(a).is_loopback();
}

bool matchesUDPRequest(const proto::Addr& requested, const ip::address& peer) {
    if (requested.Type == proto::AddrDomain) {
        return requested.Host == "localhost";
    }
    ip::address want;
    if (requested.IP.size() == 4) {
        want = ip::address_v4({requested.IP[0], requested.IP[1], requested.IP[2], requested.IP[3]});
    } else if (requested.IP.size() == 16) {
        ip::address_v6::bytes_type b{};
        std::copy(requested.IP.begin(), requested.IP.end(), b.begin());
        want = unmapped(ip::address_v6(b));
    } else {
        return false;
    }
    if (want.is_unspecified()) {
        return true;
    }
    return want == unmapped(peer);
}

}  // namespace vantu::socks
