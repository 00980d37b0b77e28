#pragma once

#include "preferences_store.hpp"
#include "state_files.hpp"

#include <chrono>
#include <filesystem>

namespace tobiri {

/// Network preferences kept in one binary property-list file laid out like the system's:
///
///     CurrentSet      "/Sets/<set id>"
///     NetworkServices { <service id>: { UserDefinedName, __INACTIVE__?, Proxies: {...} } }
///     Sets            { <set id>: { Network: { Service: { <service id>: {...} },
///                                              Global: { IPv4: { ServiceOrder: [...] } } } } }
///
/// A service or a protocol carrying the key "__INACTIVE__" is disabled. Sessions lock the
/// file "<path>-lock" with flock; a commit replaces the file atomically, in the form (binary
/// or XML) it was read in and with the owner and permissions it had, and only when something
/// changed. Applying is a no-op: readers see committed settings the moment the file is renamed
/// into place.
class LinuxPreferencesStore final : public PreferencesStore {
public:
    /// `lockWait` bounds how long a waiting lock polls before it gives up; `hook` sees every
    /// write step of a commit (tests fail or interrupt them).
    explicit LinuxPreferencesStore(std::filesystem::path path,
                                   std::chrono::milliseconds lockWait = std::chrono::seconds(30),
                                   WriteStepHook hook = {});

    std::unique_ptr<PreferencesSession> create(std::string_view name) override;
    int lastError() const override { return lastError_; }

    /// Records the error code of a failed call.
    void setLastError(int code) { lastError_ = code; }
    /// The preferences file.
    const std::filesystem::path& path() const { return path_; }
    /// How long a waiting lock polls.
    std::chrono::milliseconds lockWait() const { return lockWait_; }
    /// The file operations of sessions.
    PosixStateFiles& files() { return files_; }

private:
    std::filesystem::path path_;
    PosixStateFiles files_;
    std::chrono::milliseconds lockWait_;
    int lastError_ = 0;
};

}  // namespace tobiri
