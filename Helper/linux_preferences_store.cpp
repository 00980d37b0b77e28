/*
 * Sessions work on an in-memory copy of the property-list file, read on the first call that needs
 * it and written back by a commit. Each session has its own tree, unsaved-change flag and lock
 * descriptor, while error codes go to the store all sessions share. A writer locks, synchronizes,
 * edits, commits and unlocks, in that order: a tree loaded before the lock was taken may be older
 * than the file, and committing it would undo another writer's change. Queries need no lock.
 */
#include "linux_preferences_store.hpp"

#include "plist_codec.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace tobiri {
namespace {

using namespace SCStatus;

constexpr const char* inactiveKey = "__INACTIVE__";

// A missing key and a value of another type look the same to callers: null. The pointer leads into
// `d` itself, so writing through it changes the tree, and it dangles once that entry is erased or
// the tree is cleared.
Dictionary* childDict(Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.get<Dictionary>();
}

class LinuxSession final : public PreferencesSession {
public:
    explicit LinuxSession(LinuxPreferencesStore& store) : store_(store) {}
    ~LinuxSession() override { unlock(); }

    // Calls do not nest: a session that already holds the lock gets true at once, and a single
    // unlock releases it.
    bool lock(bool wait) override {
        if (lockFd_ >= 0) {
            return true;
        }
        const auto lockPath = store_.path().string() + "-lock";
        // The lock sits on a file of its own because a commit renames a new file over the
        // preferences, and a lock on the old one would no longer keep anyone out. O_NOFOLLOW makes
        // the open fail on a symbolic link, and O_CLOEXEC keeps a program started by this process
        // from inheriting the descriptor and with it the lock.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            store_.setLastError(kSCStatusAccessError);
            return false;
        }
        // Polling with a deadline rather than a blocking flock, so a stuck writer elsewhere
        // cannot hang the daemon's queue for good.
        const auto deadline = std::chrono::steady_clock::now() + store_.lockWait();
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Without `wait` the first failed try is final. Otherwise only EWOULDBLOCK, meaning
            // someone else holds the lock, is worth another try. With the default of 30 seconds
            // and 10 ms pauses that is at most about 3000 tries.
            if (!wait || errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                store_.setLastError(kSCStatusPrefsBusy);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lockFd_ = fd;
        // Holding the lock, nobody else writes the file: what a crash left half-written goes.
        store_.files().removeStaleTemporaries(store_.path());
        return true;
    }

    bool unlock() override {
        if (lockFd_ < 0) {
            return false;
        }
        ::close(lockFd_);
        // Closing the descriptor is what drops the flock. The reset to -1 makes a second unlock,
        // including the destructor's, return false instead of closing a number that may since
        // belong to another file.
        lockFd_ = -1;
        return true;
    }

    // Unsaved edits are lost here, since loading clears the tree and the dirty flag. A failed load
    // is not returned, but the session stays unloaded and the next call tries to read again.
    void synchronize() override { load(); }

    std::optional<std::string> currentSet() override {
        if (!ensureLoaded()) {
            return std::nullopt;
        }
        const Value* current = find(root_, "CurrentSet");
        const auto* text = current == nullptr ? nullptr : current->get<std::string>();
        const std::string prefix = "/Sets/";
        // `rfind` with position 0 is a starts-with test, so "/Sets/ABC" gives the id "ABC" and a
        // value without the prefix gives none.
        if (text == nullptr || text->rfind(prefix, 0) != 0) {
            return std::nullopt;
        }
        std::string id = text->substr(prefix.size());
        Dictionary* sets = childDict(root_, "Sets");
        // The id must also name a set dictionary that exists, so callers never get a dangling
        // current set.
        if (sets == nullptr || childDict(*sets, id) == nullptr) {
            return std::nullopt;
        }
        return id;
    }

    std::optional<std::vector<std::string>> setServices(const std::string& set) override {
        if (!ensureLoaded()) {
            return std::nullopt;
        }
        Dictionary* sets = childDict(root_, "Sets");
        Dictionary* s = sets == nullptr ? nullptr : childDict(*sets, set);
        Dictionary* network = s == nullptr ? nullptr : childDict(*s, "Network");
        Dictionary* members = network == nullptr ? nullptr : childDict(*network, "Service");
        // No member dictionary gives nullopt, whereas a set whose members are all broken links
        // gives an empty list.
        if (members == nullptr) {
            return std::nullopt;
        }
        std::vector<std::string> ordered;
        std::set<std::string> seen;
        // Services named in the set's service order come first, in that order.
        if (Dictionary* global = childDict(*network, "Global")) {
            if (Dictionary* ipv4 = childDict(*global, "IPv4")) {
                const Value* order = find(*ipv4, "ServiceOrder");
                const auto* list = order == nullptr ? nullptr : order->get<Array>();
                for (const auto& item : list == nullptr ? Array{} : *list) {
                    const auto* id = item.get<std::string>();
                    // Order entries that are not members, or that repeat, are skipped. With
                    // members A, B, C and the order [B, X, B], this loop adds only B, and the next
                    // one appends A and C.
                    if (id != nullptr && members->count(*id) != 0 && seen.insert(*id).second) {
                        ordered.push_back(*id);
                    }
                }
            }
        }
        for (const auto& [id, link] : *members) {
            if (seen.insert(id).second) {
                ordered.push_back(id);
            }
        }
        // A set member whose service record is gone is a broken link, not a service.
        std::erase_if(ordered, [&](const std::string& id) { return service(id) == nullptr; });
        return ordered;
    }

    bool serviceExists(const std::string& id) override { return service(id) != nullptr; }

    // The presence of the key decides, not its value, so even a stored 0 or false disables the
    // service.
    bool serviceEnabled(const std::string& id) override {
        Dictionary* s = service(id);
        return s != nullptr && s->count(inactiveKey) == 0;
    }

    std::optional<std::string> serviceName(const std::string& id) override {
        Dictionary* s = service(id);
        const Value* name = s == nullptr ? nullptr : find(*s, "UserDefinedName");
        const auto* text = name == nullptr ? nullptr : name->get<std::string>();
        return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
    }

    bool hasProxies(const std::string& id) override { return proxies(id) != nullptr; }

    bool proxiesEnabled(const std::string& id) override {
        Dictionary* p = proxies(id);
        return p != nullptr && p->count(inactiveKey) == 0;
    }

    std::optional<Value> proxiesConfiguration(const std::string& id) override {
        Dictionary* p = proxies(id);
        if (p == nullptr) {
            return std::nullopt;
        }
        // The value is built from a copy of the dictionary, so erasing the marker below leaves the
        // session's tree as it was.
        std::optional<Value> config(std::in_place, *p);
        config->get<Dictionary>()->erase(inactiveKey);
        return config;
    }

    // Changes only the tree in memory; the file stays as it is until commitChanges.
    bool setProxiesConfiguration(const std::string& id, const Dictionary& config) override {
        Dictionary* p = proxies(id);
        if (p == nullptr) {
            store_.setLastError(kSCStatusNoKey);
            return false;
        }
        // The enabled state belongs to the protocol, not to its configuration.
        const Value* inactive = find(*p, inactiveKey);
        Dictionary next = config;
        // A marker supplied by the caller is dropped first, so a configuration can neither enable
        // nor disable the protocol. The stored marker is then copied into `next` before `*p` is
        // overwritten, because `inactive` points into `*p`.
        next.erase(inactiveKey);
        if (inactive != nullptr) {
            next.insert_or_assign(inactiveKey, *inactive);
        }
        // Writing back an equal configuration succeeds without marking the session dirty, which
        // spares the file a rewrite.
        if (next != *p) {
            *p = std::move(next);
            dirty_ = true;
        }
        return true;
    }

    bool commitChanges() override {
        // The lock is required even when nothing has changed. This error code replaces the one a
        // failed load has just recorded.
        if (!ensureLoaded() || lockFd_ < 0) {
            store_.setLastError(kSCStatusFailed);
            return false;
        }
        // An unchanged file is not rewritten at all.
        if (!dirty_) {
            return true;
        }
        auto bytes = encodePlist(Value(root_), format_);
        if (!bytes || !store_.files().replace(store_.path(), *bytes, ownership_)) {
            store_.setLastError(kSCStatusFailed);
            return false;
        }
        // Cleared only after the file was replaced, so a failed commit keeps the edits and can be
        // tried again.
        dirty_ = false;
        return true;
    }

    bool applyChanges() override { return ensureLoaded(); }

private:
    bool ensureLoaded() { return loaded_ || load(); }

    // Reads the stored file. A file that cannot be read or decoded leaves the session broken,
    // so it can never commit an empty configuration over the user's.
    bool load() {
        // Set to false first, so that each early error return below leaves the session unloaded.
        loaded_ = false;
        dirty_ = false;
        root_.clear();
        // A new file gets the system's usual form and permissions; an existing one keeps its own.
        format_ = PlistFormat::Binary;
        ownership_ = FileOwnership{0, 0, 0644};
        auto bytes = store_.files().read(store_.path(), &ownership_);
        if (!bytes) {
            store_.setLastError(kSCStatusAccessError);
            return false;
        }
        // No stored file is not an error: the session starts with an empty tree, and the first
        // commit that has changes creates the file.
        if (!*bytes) {
            loaded_ = true;
            return true;
        }
        auto decoded = decodePlist(**bytes, &format_);
        if (!decoded || !decoded->is<Dictionary>()) {
            store_.setLastError(kSCStatusFailed);
            return false;
        }
        root_ = std::move(*decoded->get<Dictionary>());
        loaded_ = true;
        return true;
    }

    // Null stands for an unreadable file as well as an unknown id. The result points into `root_`,
    // so a later load invalidates it.
    Dictionary* service(const std::string& id) {
        if (!ensureLoaded()) {
            return nullptr;
        }
        Dictionary* services = childDict(root_, "NetworkServices");
        return services == nullptr ? nullptr : childDict(*services, id);
    }

    Dictionary* proxies(const std::string& id) {
        Dictionary* s = service(id);
        return s == nullptr ? nullptr : childDict(*s, "Proxies");
    }

    // Held by reference, so the store must outlive its sessions.
    LinuxPreferencesStore& store_;
    Dictionary root_;
    PlistFormat format_ = PlistFormat::Binary;
    FileOwnership ownership_;
    bool loaded_ = false;
    bool dirty_ = false;
    // -1 means this session does not hold the lock.
    int lockFd_ = -1;
};

}  // namespace

LinuxPreferencesStore::LinuxPreferencesStore(std::filesystem::path path,
                                             std::chrono::milliseconds lockWait, WriteStepHook hook)
    : path_(std::move(path)), files_(std::move(hook)), lockWait_(lockWait) {}

// The name is ignored. Each session opens the lock file itself, and flock treats separately opened
// descriptors as rivals, so two sessions exclude each other even within one process.
std::unique_ptr<PreferencesSession> LinuxPreferencesStore::create(std::string_view) {
    return std::make_unique<LinuxSession>(*this);
}

}  // namespace tobiri
