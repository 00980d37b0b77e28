// The endpoint cache file: whatever the file holds, the addresses read from it are at most
// eight, usable, without repeats, and survive being written and read back unchanged.
#include "clientcore/endpoint_cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::clientcore;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Addresses got = parseEndpointFile(text);
    if (got.size() > maxEndpointAddresses) {
        std::abort();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& a = got[i];
        if (a.is_unspecified() || a.is_multicast() ||
            (a.is_v6() && (a.to_v6().is_v4_mapped() || a.to_v6().scope_id() != 0))) {
            std::abort();
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (got[j] == a) {
                std::abort();
            }
        }
    }
    if (parseEndpointFile(formatEndpointFile(got)) != got) {
        std::abort();
    }
    return 0;
}
