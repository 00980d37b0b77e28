#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "desktopsupport/http.hpp"
#include "desktopsupport/json_io.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::desktopsupport {

/// Largest update request, in bytes.
inline constexpr std::size_t maxUpdateRequestBytes = 1024;
/// Largest release manifest, in bytes.
inline constexpr std::size_t maxManifestBytes = 32768;
/// Time the manifest request has.
inline constexpr std::chrono::seconds manifestTimeout{5};
inline constexpr std::string_view manifestPath = "/download/releases.json";

/// Input of "update": the desktop application's version and the macOS version.
struct UpdateRequest {
    std::string version;
    std::string os;
};

/// An offered update: its version and where to download it.
struct Update {
    std::string version;
    std::string url;
};

/// One release file of the manifest.
struct Artifact {
    std::string version;
    std::string path;
    std::string sha256;
    std::string minimumOS;
};

/// The service's release manifest: platform key to artifact.
struct Manifest {
    std::int64_t schema = 0;
    std::map<std::string, Artifact> artifacts;
};

error_code decodeValue(const json::value& v, UpdateRequest& out, Strictness mode);
error_code decodeValue(const json::value& v, Artifact& out, Strictness mode);
error_code decodeValue(const json::value& v, Manifest& out, Strictness mode);

/// The answer of "update": the offer, or JSON null when there is none.
json::value toJSON(const std::optional<Update>& u);

/// `compareVersion`: positive when `a` is the later version, negative when `b` is, else 0.
/// Up to three dot-separated numbers are compared; missing ones count as 0, so 1.2 equals
/// 1.2.0 and 1.10 is later than 1.9. Both must match the version pattern.
long long compareVersion(std::string_view a, std::string_view b);

/// `selectUpdate`: picks the manifest's artifact for `platform` ("darwin" uses "macos") and
/// offers it when it is later than the request's version and the request's OS is at least its
/// minimum. `baseURL` is put before the artifact's path.
boost::system::result<std::optional<Update>> selectUpdate(std::string_view platform,
                                                          const UpdateRequest& req,
                                                          const Manifest& manifest,
                                                          std::string_view baseURL);

/// `CheckUpdate`: fetches the release manifest from `baseURL` through `client` and selects.
asio::awaitable<boost::system::result<std::optional<Update>>> CheckUpdate(asiox::Context ctx,
                                                                          DirectClient client,
                                                                          std::string baseURL,
                                                                          std::string platform,
                                                                          UpdateRequest req);

}  // namespace vantu::desktopsupport
