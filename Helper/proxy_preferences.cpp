/*
 * Switches the enabled network services to a PAC URL and guards the state folder that makes this
 * reversible. An enable locks the folder, checks that no journal exists, locks the system
 * preferences, stages a new configuration for each service, writes the journal and only then
 * commits. The folder lock is kept for the life of the object, while the preferences lock lasts
 * for one operation. An early return releases the preferences lock through LockedSession.
 */
#include "proxy_preferences.hpp"

#include "pac_settings.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tobiri {
namespace {

constexpr const char* journalName = "proxy-backup.plist";
constexpr const char* lockName = "app.lock";

// mkdir -p with 0700 for every folder it creates; existing folders keep their mode.
Result<void> createFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // EEXIST is accepted whatever kind of entry is there; prepare later checks that the final
        // path is a real directory.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("The folder “" + partial.filename().string() +
                        "” couldn't be created: " + std::strerror(errno));
        }
    }
    return {};
}

}  // namespace

ProxyPreferences::ProxyPreferences(std::filesystem::path folder, PreferencesStore& store,
                                   StateFiles& files)
    : folder_(std::move(folder)), journal_(folder_ / journalName), store_(store), files_(files) {}

ProxyPreferences::~ProxyPreferences() {
    // Closing the descriptor also gives up the file lock, letting another helper process take
    // over.
    if (lock_ >= 0) {
        ::close(lock_);
    }
}

Result<void> ProxyPreferences::prepare() {
    // A held lock means the folder has passed its checks, so later operations skip them.
    if (lock_ >= 0) {
        return {};
    }
    if (auto created = createFolders(folder_); !created) {
        return created;
    }
    // The journal decides what root writes into the network settings, so the folder must be
    // root's alone and not a link someone else could point elsewhere.
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails the directory test. The mask
    // rejects any group or other permission: 0700 passes, but 0750 leaves 0050 and is refused. An
    // existing folder with a wider mode is refused, not repaired.
    if (::lstat(folder_.c_str(), &st) != 0 || st.st_uid != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & 0077) != 0) {
        return fail("Небезопасное расположение настроек помощника tobiri");
    }
    const auto lockPath = folder_ / lockName;
    // O_NOFOLLOW refuses a link in place of the lock file, and O_CLOEXEC keeps the descriptor, and
    // with it the lock, from passing to a program started by exec.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail("Не удалось открыть настройки tobiri");
    }
    // LOCK_NB makes a second helper fail at once instead of blocking the daemon's queue.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail("tobiri уже запущен");
    }
    // Stored only once the lock is held, so after any failure above lock_ stays -1 and the next
    // call starts over.
    lock_ = fd;
    // Holding the lock, nobody else writes the journal: what a crash left half-written goes.
    files_.removeStaleTemporaries(journal_);
    return {};
}

Result<void> ProxyPreferences::prepareEnable() {
    if (auto prepared = prepare(); !prepared) {
        return prepared;
    }
    // An existing journal holds the settings from before an earlier switch-over; writing a new one
    // over it would lose them.
    if (files_.exists(journal_)) {
        return fail("Сначала восстанови прежние настройки прокси");
    }
    return {};
}

Result<LockedSession> ProxyPreferences::lockPreferences() {
    auto session = store_.create("tobiri");
    // The wrapper is built only after the lock succeeds, because its destructor unlocks
    // unconditionally.
    if (!session || !session->lock(true)) {
        return settingsError("Не удалось открыть сетевые настройки");
    }
    LockedSession locked(std::move(session));
    // Re-reading after taking the lock ensures that the configurations edited next are the current
    // ones, not those from before the wait.
    locked->synchronize();
    return locked;
}

Result<std::pair<std::string, std::vector<NetworkService>>> ProxyPreferences::networkServices(
    PreferencesSession& session) {
    const auto set = session.currentSet();
    const auto ids = set ? session.setServices(*set) : std::nullopt;
    if (!set || !ids) {
        return fail("Не удалось прочитать сетевые службы macOS");
    }
    std::vector<NetworkService> kept;
    for (const auto& id : *ids) {
        // Unsuitable services are passed over without an error; only an empty result fails the
        // call.
        if (id.empty() || !session.serviceEnabled(id)) {
            continue;
        }
        auto name = session.serviceName(id);
        if (!name || !session.hasProxies(id) || !session.proxiesEnabled(id)) {
            continue;
        }
        kept.push_back(NetworkService{id, std::move(*name), id});
    }
    if (kept.empty()) {
        return fail("Включи сетевую службу в настройках macOS");
    }
    return std::pair{*set, std::move(kept)};
}

Dictionary ProxyPreferences::configuration(PreferencesSession& session,
                                           const std::string& proxies) {
    auto config = session.proxiesConfiguration(proxies);
    if (config) {
        if (auto* dict = config->get<Dictionary>()) {
            return std::move(*dict);
        }
    }
    return {};
}

Dictionary ProxyPreferences::configurationFor(const std::string& id, PreferencesSession& session) {
    if (!session.serviceExists(id) || !session.hasProxies(id)) {
        return {};
    }
    return configuration(session, id);
}

// The store keeps just the latest error code, so this has to be called before another store call
// can replace it. Code 3002 turns "text" into "text (macOS 3002)".
DesktopError ProxyPreferences::settingsError(std::string_view message) const {
    return fail(std::string(message) + " (macOS " + std::to_string(store_.lastError()) + ")");
}

Result<void> ProxyPreferences::commit(PreferencesSession& session) {
    // A failed commit skips the apply step, and the reported code is then that of the commit.
    if (!session.commitChanges() || !session.applyChanges()) {
        return settingsError("Не удалось применить сетевые настройки");
    }
    return {};
}

Result<void> ProxyPreferences::enable(const std::string& url) {
    if (auto ready = prepareEnable(); !ready) {
        return ready;
    }
    auto session = lockPreferences();
    if (!session) {
        return session.error();
    }
    auto services = networkServices(**session);
    if (!services) {
        return services.error();
    }
    const PACSettings settings(url);
    ProxySnapshot snapshot{url, {}};
    for (const auto& service : services->second) {
        auto replacement = settings.replacing(configuration(**session, service.proxies));
        // Leaving here or at the next check changes nothing lasting: earlier services were altered
        // only in this session, and no journal has been written.
        if (!replacement) {
            return replacement.error();
        }
        if (!(*session)->setProxiesConfiguration(service.proxies, replacement->configuration)) {
            return settingsError("Не удалось настроить PAC");
        }
        snapshot.services.push_back({service.id, std::move(replacement->backup), std::nullopt});
    }
    // The journal reaches the disk before the change does, so no crash can lose the old values.
    if (auto saved = saveSnapshot(snapshot); !saved) {
        return saved;
    }
    // If this fails the journal stays on disk, and the daemon's clean-up reads it to undo whatever
    // was applied.
    return commit(**session);
}

}  // namespace tobiri
