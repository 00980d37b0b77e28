// Release manifests come from the web service and decide what the user is asked to install.
#include "desktopsupport/json_io.hpp"
#include "desktopsupport/patterns.hpp"
#include "desktopsupport/update.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ds = vantu::desktopsupport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ds::Manifest manifest;
    if (ds::decodeLenient(text, ds::maxManifestBytes, manifest)) {
        return 0;
    }
    const ds::UpdateRequest req{"1.4.2", "13.1"};
    const auto offer = ds::selectUpdate("darwin", req, manifest, "https://service.test");
    if (!offer || !*offer) {
        return 0;
    }
    // Only a later release, at a download address of the one fixed shape, is ever offered.
    const ds::Update& u = **offer;
    if (!ds::matchesVersion(u.version) || ds::compareVersion(u.version, req.version) <= 0 ||
        u.url != "https://service.test/download/tobiri-macos-" + u.version + ".dmg") {
        std::abort();
    }
    return 0;
}
