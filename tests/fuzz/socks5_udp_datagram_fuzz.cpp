// The SOCKS5 UDP relay's datagram header on arbitrary bytes: a datagram is either dropped or
// parsed into a destination with a port and a payload within the association's limit that
// lies inside the input; rebuilding the header for that destination and appending the payload
// gives a datagram that parses to the same destination and payload.
#include "mux/mux.hpp"
#include "socks/udp.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::socks;
    const std::span<const std::uint8_t> in(data, size);
    const UDPRequest req = parseUDPDatagram(in);
    if (req.check != UDPCheck::ok) {
        return 0;
    }
    if (size < 4 || size >= udpReceiveBuffer || in[0] != 0 || in[1] != 0 || in[2] != 0 ||
        req.dst.Port == 0 || req.payload.size() > vantu::mux::MaxDatagramPayload ||
        req.payload.data() + req.payload.size() != data + size) {
        std::abort();
    }
    std::vector<std::uint8_t> again;
    if (appendUDPHeader(again, req.dst)) {
        std::abort();
    }
    again.insert(again.end(), req.payload.begin(), req.payload.end());
    const UDPRequest back = parseUDPDatagram(again);
    if (back.check != UDPCheck::ok || !(back.dst == req.dst) ||
        !std::ranges::equal(back.payload, req.payload)) {
        std::abort();
    }
    return 0;
}
