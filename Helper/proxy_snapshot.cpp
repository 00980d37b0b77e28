/*
 * Turns a ProxySnapshot into a binary property list and back. Encoding builds a tree of
 * dictionaries and arrays from the inside out and hands it to the plist codec; decoding walks the
 * same tree and copies its parts into a new snapshot. The two functions share only the key names,
 * so a key changed in one must change in the other.
 */
#include "proxy_snapshot.hpp"

#include "plist_codec.hpp"

namespace tobiri {
namespace {

// The platform's decoder reports a missing key or a wrong type with the same text.
constexpr std::string_view missingText = "The data couldn't be read because it is missing.";

// Gives null both for a missing key and for a value of another type, so callers test once for
// either.
template <class T>
const T* member(const Dictionary& d, const std::string& key) {
    const Value* v = find(d, key);
    return v == nullptr ? nullptr : v->get<T>();
}

}  // namespace

Result<Bytes> encodeSnapshot(const ProxySnapshot& snapshot) {
    Array services;
    services.reserve(snapshot.services.size());
    for (const auto& service : snapshot.services) {
        Dictionary entry{{"id", Value(service.id)}, {"original", Value(service.original)}};
        // The key is left out when there is no URL, and decodeSnapshot reads its absence as none;
        // an empty string would come back as a set value.
        if (service.pendingPACDisableURL) {
            entry.emplace("pendingPACDisableURL", Value(*service.pendingPACDisableURL));
        }
        services.emplace_back(std::move(entry));
    }
    Dictionary root{{"url", Value(snapshot.url)}, {"services", Value(std::move(services))}};
    return encodeBinaryPlist(Value(std::move(root)));
}

Result<ProxySnapshot> decodeSnapshot(std::span<const std::uint8_t> bytes) {
    auto decoded = decodePlist(bytes);
    if (!decoded) {
        return decoded.error();
    }
    const auto* root = decoded->get<Dictionary>();
    if (root == nullptr) {
        return fail(std::string(plistReadCorruptText));
    }
    const auto* url = member<std::string>(*root, "url");
    const auto* services = member<Array>(*root, "services");
    if (url == nullptr || services == nullptr) {
        return fail(std::string(missingText));
    }
    ProxySnapshot snapshot{*url, {}};
    snapshot.services.reserve(services->size());
    for (const auto& item : *services) {
        const auto* entry = item.get<Dictionary>();
        const auto* id = entry == nullptr ? nullptr : member<std::string>(*entry, "id");
        const auto* original = entry == nullptr ? nullptr : member<Bytes>(*entry, "original");
        // One bad entry fails the whole decode, so a caller never gets a journal with services
        // left out.
        if (id == nullptr || original == nullptr) {
            return fail(std::string(missingText));
        }
        ProxySnapshot::Service service{*id, *original, std::nullopt};
        if (const Value* pending = find(*entry, "pendingPACDisableURL")) {
            const auto* text = pending->get<std::string>();
            if (text == nullptr) {
                return fail(std::string(missingText));
            }
            service.pendingPACDisableURL = *text;
        }
        snapshot.services.push_back(std::move(service));
    }
    return snapshot;
}

}  // namespace tobiri
