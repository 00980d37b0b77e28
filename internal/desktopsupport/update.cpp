/*
 * Decides whether a newer release can be offered to the desktop application. CheckUpdate fetches
 * and decodes the manifest under a deadline, then passes it to selectUpdate, which needs no
 * network. That function checks schema, versions, path and hash form before it compares versions,
 * so a malformed artifact is an error even when no update would be due.
 */
#include "desktopsupport/update.hpp"

#include "desktopsupport/patterns.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <charconv>

namespace vantu::desktopsupport {
namespace {

// Release files are named after the product, the version and the disk-image extension.
constexpr std::string_view releaseStem = "tobiri-macos";
constexpr std::string_view releaseExtension = ".dmg";

// Turns "1.10" into {1, 10, 0}. Groups start at 0 and from_chars leaves them so when it can't read
// a number; parts after the third are ignored.
std::array<long long, 3> versionGroups(std::string_view v) {
    std::array<long long, 3> groups{};
    for (std::size_t i = 0; i < groups.size() && !v.empty(); ++i) {
        const auto dot = v.find('.');
        const std::string_view part = v.substr(0, dot);
        std::from_chars(part.data(), part.data() + part.size(), groups[i]);
        v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    return groups;
}

}  // namespace

error_code decodeValue(const json::value& v, UpdateRequest& out, Strictness mode) {
    using U = UpdateRequest;
    return decodeRecord(v, out, mode, Field<U, std::string>{"version", &U::version},
                        Field<U, std::string>{"os", &U::os});
}

error_code decodeValue(const json::value& v, Artifact& out, Strictness mode) {
    using A = Artifact;
    return decodeRecord(v, out, mode, Field<A, std::string>{"version", &A::version},
                        Field<A, std::string>{"path", &A::path},
                        Field<A, std::string>{"sha256", &A::sha256},
                        Field<A, std::string>{"minimumOS", &A::minimumOS});
}

error_code decodeValue(const json::value& v, Manifest& out, Strictness mode) {
    using M = Manifest;
    return decodeRecord(v, out, mode, Field<M, std::int64_t>{"schema", &M::schema},
                        Field<M, std::map<std::string, Artifact>>{"artifacts", &M::artifacts});
}

// The null lets a caller tell "no update" from an offer.
json::value toJSON(const std::optional<Update>& u) {
    if (!u) {
        return nullptr;
    }
    json::object o;
    o["version"] = u->version;
    o["url"] = u->url;
    return o;
}

// The first differing group decides and only the sign matters: "2.0.3" against "2.1" compares {2,
// 0, 3} with {2, 1, 0} and gives -1.
long long compareVersion(std::string_view a, std::string_view b) {
    const auto x = versionGroups(a);
    const auto y = versionGroups(b);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) {
            return x[i] - y[i];
        }
    }
    return 0;
}

boost::system::result<std::optional<Update>> selectUpdate(std::string_view platform,
                                                          const UpdateRequest& req,
                                                          const Manifest& manifest,
                                                          std::string_view baseURL) {
    if (manifest.schema != 1) {
        return Error::ErrUnsupportedManifest;
    }
    const std::string key = platform == "darwin" ? "macos" : std::string(platform);
    // A platform without an artifact is a success without an offer, not an error.
    const auto it = manifest.artifacts.find(key);
    if (it == manifest.artifacts.end()) {
        return std::optional<Update>();
    }
    const Artifact& a = it->second;
    // Must come before compareVersion, which would read malformed groups as 0 and still give an
    // answer.
    if (!matchesVersion(req.version) || !matchesVersion(req.os) || !matchesVersion(a.version) ||
        !matchesVersion(a.minimumOS)) {
        return Error::ErrInvalidReleaseVersion;
    }
    // The path is derived from the version and must match exactly: 1.4.0 allows only
    // "/download/tobiri-macos-1.4.0.dmg". The URL below therefore can't point to a different file
    // than the version offered.
    std::string expected = "/download/";
    expected += releaseStem;
    expected += "-" + a.version;
    expected += releaseExtension;
    if (a.path != expected || !matchesHash(a.sha256)) {
        return Error::ErrInvalidReleaseArtifact;
    }
    // The release must be strictly later, so the installed version is not offered again; an OS
    // equal to the minimum is enough.
    if (compareVersion(a.version, req.version) > 0 && compareVersion(req.os, a.minimumOS) >= 0) {
        return std::optional<Update>(Update{a.version, std::string(baseURL) + a.path});
    }
    return std::optional<Update>();
}

asio::awaitable<boost::system::result<std::optional<Update>>> CheckUpdate(asiox::Context ctx,
                                                                          DirectClient client,
                                                                          std::string baseURL,
                                                                          std::string platform,
                                                                          UpdateRequest req) {
    Request get;
    get.URL = baseURL + std::string(manifestPath);
    // Asks caches on the way to revalidate, so that a new release isn't hidden by an old manifest.
    get.Header.emplace_back("Cache-Control", "no-cache");
    const asiox::Context limited = ctx.withTimeout(manifestTimeout);
    // One byte above the decoder's limit, so that an overlong manifest can be told from one that
    // just fits.
    auto answer = co_await client.Do(limited, std::move(get), maxManifestBytes + 1);
    if (!answer) {
        co_return answer.error();
    }
    if (answer->Status != 200) {
        co_return Error::ErrManifestUnavailable;
    }
    Manifest manifest;
    if (auto ec = decodeLenient(answer->Body, maxManifestBytes, manifest)) {
        co_return ec;
    }
    co_return selectUpdate(platform, req, manifest, baseURL);
}

}  // namespace vantu::desktopsupport
