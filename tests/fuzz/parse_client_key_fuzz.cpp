// Key texts come from users, files and the desktop application's standard input.
#include "config/key.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = ParseClientKey(text);
    if (!key) {
        return 0;
    }
    // A parsed host always passes the host rule.
    if (!key->Host.empty() && !ValidKeyHost(key->Host)) {
        std::abort();
    }
    // Masked links have exactly one spelling, so rebuilding one gives the same text back.
    if (text.starts_with(MaskedLinkPrefix)) {
        auto again = maskedAccessLink(key->Host, key->PSK);
        if (!again || *again != text) {
            std::abort();
        }
    }
    return 0;
}
