#pragma once

#include "desktop_error.hpp"
#include "preferences_store.hpp"
#include "proxy_snapshot.hpp"
#include "state_files.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tobiri {

/// The two operations the daemon needs of the system proxy configuration.
class ProxyControl {
public:
    virtual ~ProxyControl() = default;
    /// Points every enabled network service at the PAC URL, journalling what it replaces.
    virtual Result<void> enable(const std::string& url) = 0;
    /// Puts back what the journal holds; succeeds at once when there is no journal.
    virtual Result<void> restore() = 0;
};

/// A network service the switch-over applies to.
struct NetworkService {
    std::string id;
    std::string name;
    /// The service's proxies protocol, addressed by the service identifier.
    std::string proxies;
};

/// A preferences session that holds the preferences lock until it is destroyed.
class LockedSession {
public:
    explicit LockedSession(std::unique_ptr<PreferencesSession> session)
        : session_(std::move(session)) {}
    LockedSession(LockedSession&&) = default;
    LockedSession& operator=(LockedSession&&) = delete;
    ~LockedSession() {
        if (session_) {
            session_->unlock();
        }
    }
    PreferencesSession& operator*() const { return *session_; }
    PreferencesSession* operator->() const { return session_.get(); }

private:
    std::unique_ptr<PreferencesSession> session_;
};

/// The helper's gateway to the system network configuration and owner of its state folder.
///
/// Thread safety: none; the daemon calls it from its one queue. Between processes the lock
/// file keeps a second helper out, and the preferences lock keeps other writers out while an
/// operation runs.
class ProxyPreferences final : public ProxyControl {
public:
    /// Nothing on disk is touched until the first operation.
    ProxyPreferences(std::filesystem::path folder, PreferencesStore& store, StateFiles& files);
    ~ProxyPreferences() override;
    ProxyPreferences(const ProxyPreferences&) = delete;
    ProxyPreferences& operator=(const ProxyPreferences&) = delete;

    /// Creates and checks the state folder, then opens and locks "app.lock" (once).
    Result<void> prepare();
    /// `prepare`, then refuses while a journal is on disk.
    Result<void> prepareEnable();
    /// Opens a preferences session, locks it and re-reads the stored preferences.
    Result<LockedSession> lockPreferences();
    /// The current set and its enabled services with an enabled proxies protocol.
    Result<std::pair<std::string, std::vector<NetworkService>>> networkServices(
        PreferencesSession& session);
    /// The proxies configuration when it is a dictionary, else empty.
    static Dictionary configuration(PreferencesSession& session, const std::string& proxies);
    /// The proxies configuration of a service, empty when the service or protocol is missing.
    static Dictionary configurationFor(const std::string& id, PreferencesSession& session);
    /// `message` with the platform's last configuration error code appended.
    DesktopError settingsError(std::string_view message) const;
    /// Writes the session's changes and makes them take effect.
    Result<void> commit(PreferencesSession& session);

    Result<void> enable(const std::string& url) override;
    Result<void> restore() override;

    /// Writes the journal atomically.
    Result<void> saveSnapshot(const ProxySnapshot& snapshot);
    /// The journal, or none when no journal file exists.
    Result<std::optional<ProxySnapshot>> readSnapshot();

    /// The state folder.
    const std::filesystem::path& folder() const { return folder_; }
    /// The journal path.
    const std::filesystem::path& journal() const { return journal_; }
    /// Descriptor of the locked "app.lock", -1 before `prepare` succeeded.
    int lock() const { return lock_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path journal_;
    PreferencesStore& store_;
    StateFiles& files_;
    int lock_ = -1;
};

}  // namespace tobiri
