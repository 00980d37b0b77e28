// Address codec: parse the input; when it parses, encode it again and check that the encoding
// parses to the same address. The parser refuses every name that normalising would change
// again, so a parsed address survives any number of rounds unchanged.
#include "proto/addr.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::proto;
    std::span<const std::uint8_t> in(data, size);
    auto r = ParseAddr(in);
    if (!r) {
        return 0;
    }
    const Addr& a = r->addr;
    (void)a.String();
    std::vector<std::uint8_t> again;
    if (a.AppendSYN(again)) {
        // The parser refuses every host the encoder would refuse.
        std::abort();
    }
    auto back = ParseAddr(again);
    if (!back || !back->rest.empty() || back->addr.Type != a.Type || back->addr.IP != a.IP ||
        back->addr.Port != a.Port || back->addr.Host != a.Host || NormalizeHost(a.Host) != a.Host) {
        std::abort();
    }
    return 0;
}
