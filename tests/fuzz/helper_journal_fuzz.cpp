// The helper's journal reader: any bytes found at the journal path must decode to a snapshot
// or to a failure, and restoring from whatever decodes must never crash.
#include "pac_settings.hpp"
#include "proxy_snapshot.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto snapshot = tobiri::decodeSnapshot({data, size});
    if (!snapshot) {
        return 0;
    }
    const tobiri::PACSettings settings(snapshot->url);
    const tobiri::Dictionary current = [&] {
        auto r = settings.replacing({});
        return r ? r->configuration : tobiri::Dictionary{};
    }();
    for (const auto& entry : snapshot->services) {
        (void)settings.restoring(current, entry);
    }
    return 0;
}
