/*
 * Computes the proxy configuration that points a service at a PAC URL, and later the one that
 * undoes it. The constructor fixes which keys are written and which are deleted. `replacing`
 * applies them and saves the former values as a backup, which `restoring` reads back. Both walk
 * the same touched keys, so changing the key lists also changes what can be undone for backups
 * already stored.
 */
#include "pac_settings.hpp"

#include "plist_codec.hpp"

namespace tobiri {

using namespace ProxyKeys;

const std::array<std::string, 4>& PACSettings::networkSetupSwitches() {
    static const std::array<std::string, 4> keys{
        kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesSOCKSEnable,
        kSCPropNetProxiesProxyAutoDiscoveryEnable};
    return keys;
}

const std::array<std::string, 4>& PACSettings::otherDisabled() {
    static const std::array<std::string, 4> keys{
        kSCPropNetProxiesFTPEnable, kSCPropNetProxiesGopherEnable, kSCPropNetProxiesRTSPEnable,
        kSCPropNetProxiesExcludeSimpleHostnames};
    return keys;
}

const std::array<std::string, 2>& PACSettings::otherRemoved() {
    static const std::array<std::string, 2> keys{kSCPropNetProxiesProxyAutoConfigJavaScript,
                                                 kSCPropNetProxiesExceptionsList};
    return keys;
}

PACSettings::PACSettings(std::string pacURL) : url(std::move(pacURL)) {
    for (const auto& key : networkSetupSwitches()) {
        overrides.insert_or_assign(key, Value(0));
    }
    for (const auto& key : otherDisabled()) {
        overrides.insert_or_assign(key, Value(0));
    }
    overrides.insert_or_assign(enabledKey(), Value(1));
    overrides.insert_or_assign(urlKey(), Value(url));
    // These keys have no entry in `overrides`, and `restoring` relies on that to recognise them as
    // deleted.
    removed.assign(otherRemoved().begin(), otherRemoved().end());
}

std::vector<std::string> PACSettings::touchedKeys() const {
    std::vector<std::string> keys;
    keys.reserve(overrides.size() + removed.size());
    for (const auto& [key, value] : overrides) {
        keys.push_back(key);
    }
    keys.insert(keys.end(), removed.begin(), removed.end());
    return keys;
}

Result<PACSettings::Replacement> PACSettings::replacing(const Dictionary& current) const {
    Dictionary backup;
    // A key that `current` lacks is left out of the backup, and that absence later tells
    // `restoring` to erase it. With HTTPEnable 1 and no FTPEnable, the backup holds only
    // HTTPEnable: restoring sets it to 1 and erases FTPEnable.
    for (const auto& key : touchedKeys()) {
        if (const Value* v = find(current, key)) {
            backup.insert_or_assign(key, *v);
        }
    }
    auto bytes = encodeBinaryPlist(Value(std::move(backup)));
    // Without a backup no new configuration is returned, so a caller never gets one it could not
    // undo.
    if (!bytes) {
        return bytes.error();
    }
    Dictionary next = current;
    for (const auto& key : removed) {
        next.erase(key);
    }
    for (const auto& [key, value] : overrides) {
        next.insert_or_assign(key, value);
    }
    return Replacement{std::move(next), std::move(*bytes)};
}

Result<std::optional<Dictionary>> PACSettings::restoring(
    const Dictionary& current, const ProxySnapshot::Service& entry) const {
    const auto* currentURL = [&]() -> const std::string* {
        const Value* v = find(current, urlKey());
        return v == nullptr ? nullptr : v->get<std::string>();
    }();

    // This case comes before the comparison with `url` and needs no backup: the PAC switch is
    // turned off and the URL stays. If the switch is already off, there is nothing to write.
    if (entry.pendingPACDisableURL && currentURL != nullptr &&
        *currentURL == *entry.pendingPACDisableURL) {
        if (!isEnabled(enabledKey(), current)) {
            return std::optional<Dictionary>();
        }
        Dictionary result = current;
        result.insert_or_assign(enabledKey(), Value(0));
        return std::optional<Dictionary>(std::move(result));
    }

    if (currentURL == nullptr || *currentURL != url) {
        // The user or another program has pointed this service elsewhere since.
        return std::optional<Dictionary>();
    }

    // Decoded only once the URL has matched, so an unreadable backup is no error for a service
    // that now points elsewhere.
    auto decoded = decodePlist(entry.original);
    if (!decoded) {
        return decoded.error();
    }
    const auto* backup = decoded->get<Dictionary>();
    if (backup == nullptr) {
        return fail("Не удалось прочитать прежние настройки прокси");
    }
    Dictionary result = current;
    for (const auto& key : touchedKeys()) {
        // Only keys still holding what the switch-over wrote go back; anything changed since
        // belongs to whoever changed it.
        if (!platformEqual(find(current, key), find(overrides, key))) {
            continue;
        }
        if (const Value* former = find(*backup, key)) {
            result.insert_or_assign(key, *former);
        } else {
            result.erase(key);
        }
    }
    return std::optional<Dictionary>(std::move(result));
}

// A missing key or a value that is not a number counts as off.
bool PACSettings::isEnabled(const std::string& key, const Dictionary& configuration) {
    const Value* v = find(configuration, key);
    return v != nullptr && isNumber(*v) && numberValue(*v) != 0.0;
}

}  // namespace tobiri
