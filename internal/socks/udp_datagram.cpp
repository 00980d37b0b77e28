/*
 * Checks the datagrams a client sends to the relay, builds the header for those going back, and
 * decides whether a requested address fits the client. Parsing stops at the first failed check,
 * and `dst` and `payload` are filled in only after the last one.
 */
#include "mux/ip_addr.hpp"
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
    // A receive that fills the whole buffer can't be told from one that was cut short, so exactly
    // `udpReceiveBuffer` bytes is already too long.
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
    // Skips RSV and FRAG to begin at the address type byte, which the minimum of 4 bytes
    // guarantees.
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
    // Remembered so that a failed encoding also takes back the three zero bytes, leaving earlier
    // contents of `out` as they were.
    const std::size_t start = out.size();
    out.insert(out.end(), {0, 0, 0});
    if (auto ec = src.AppendSYN(out)) {
        out.resize(start);
        return ec;
    }
    return {};
}

bool matchesUDPRequest(const proto::Addr& requested, const ip::address& peer) {
    if (requested.Type == proto::AddrDomain) {
        return requested.Host == "localhost";
    }
    const auto want = mux::ToIP(requested);
    if (!want) {
        return false;
    }
    if (want->is_unspecified()) {
        return true;
    }
    return *want == mux::Unmapped(peer);
}

}  // namespace vantu::socks
