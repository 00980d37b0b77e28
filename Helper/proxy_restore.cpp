// The journal and the way back: reading what a switch-over replaced and putting back what
// is still the switch-over's own.
#include "pac_settings.hpp"
#include "proxy_preferences.hpp"

namespace tobiri {

Result<void> ProxyPreferences::saveSnapshot(const ProxySnapshot& snapshot) {
    // Encoding completes before the file is touched, so a snapshot that cannot be encoded leaves
    // the disk as it was.
    auto bytes = encodeSnapshot(snapshot);
    if (!bytes) {
        return bytes.error();
    }
    return files_.writeAtomically(journal_, *bytes);
}

Result<std::optional<ProxySnapshot>> ProxyPreferences::readSnapshot() {
    auto bytes = files_.read(journal_);
    if (!bytes) {
        return bytes.error();
    }
    // Two levels are told apart here: a failed read is an error, while a missing file is a success
    // that holds no snapshot.
    if (!*bytes) {
        return std::optional<ProxySnapshot>();
    }
    auto snapshot = decodeSnapshot(**bytes);
    if (!snapshot) {
        return snapshot.error();
    }
    return std::optional<ProxySnapshot>(std::move(*snapshot));
}

Result<void> ProxyPreferences::restore() {
    if (auto prepared = prepare(); !prepared) {
        return prepared;
    }
    auto snapshot = readSnapshot();
    if (!snapshot) {
        return snapshot.error();
    }
    // Without a journal the system preferences are neither opened nor locked, so calling this
    // repeatedly is cheap.
    if (!*snapshot) {
        return {};
    }
    const PACSettings settings((*snapshot)->url);
    auto session = lockPreferences();
    if (!session) {
        return session.error();
    }
    for (const auto& entry : (*snapshot)->services) {
        // A service deleted since, or one without proxies, has nothing left to restore.
        if (!(*session)->serviceExists(entry.id) || !(*session)->hasProxies(entry.id)) {
            continue;
        }
        auto restored = settings.restoring(configuration(**session, entry.id), entry);
        if (!restored) {
            // One service that fails stops the whole restore before the commit, and the journal
            // remains for another try.
            return restored.error();
        }
        // An empty result means there is nothing to write for this service, so its present
        // configuration stays.
        if (!*restored) {
            continue;
        }
        if (!(*session)->setProxiesConfiguration(entry.id, **restored)) {
            return settingsError("Не удалось восстановить сетевые настройки");
        }
    }
    if (auto committed = commit(**session); !committed) {
        return committed;
    }
    // The journal goes last. A crash or failed commit before this point leaves it in place, and
    // the next restore repeats the work from it.
    return files_.remove(journal_);
}

}  // namespace tobiri
