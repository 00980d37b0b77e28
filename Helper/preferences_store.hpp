#pragma once

#include "plist_value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tobiri {

/// One open session on the system network preferences.
///
/// Mirrors the few preference calls the switch-over needs. Services and their proxies
/// protocol are addressed by the service identifier. Calls report failure by their return
/// value; the store's `lastError()` then holds the platform's error code.
class PreferencesSession {
public:
    virtual ~PreferencesSession() = default;

    /// Takes the preferences lock; with `wait` it waits for another holder to let go.
    virtual bool lock(bool wait) = 0;
    /// Releases the preferences lock.
    virtual bool unlock() = 0;
    /// Re-reads the stored preferences, dropping uncommitted changes.
    virtual void synchronize() = 0;

    /// Identifier of the current network set, or none.
    virtual std::optional<std::string> currentSet() = 0;
    /// Service identifiers of a set in the set's order, or none when the set cannot be read.
    virtual std::optional<std::vector<std::string>> setServices(const std::string& set) = 0;
    /// Whether a service with this identifier exists.
    virtual bool serviceExists(const std::string& service) = 0;
    /// Whether the service is enabled.
    virtual bool serviceEnabled(const std::string& service) = 0;
    /// The user-visible service name, or none.
    virtual std::optional<std::string> serviceName(const std::string& service) = 0;
    /// Whether the service has a proxies protocol.
    virtual bool hasProxies(const std::string& service) = 0;
    /// Whether the service's proxies protocol is enabled.
    virtual bool proxiesEnabled(const std::string& service) = 0;
    /// The proxies protocol's configuration as stored; none when it has none.
    virtual std::optional<Value> proxiesConfiguration(const std::string& service) = 0;
    /// Replaces the proxies protocol's configuration in this session.
    virtual bool setProxiesConfiguration(const std::string& service, const Dictionary& config) = 0;

    /// Writes the session's changes to the stored preferences.
    virtual bool commitChanges() = 0;
    /// Makes the stored preferences take effect.
    virtual bool applyChanges() = 0;
};

/// Source of preferences sessions and of the platform's last configuration error code.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    /// Opens a session on the default preferences; null on failure.
    virtual std::unique_ptr<PreferencesSession> create(std::string_view name) = 0;
    /// Error code of the last failed call, as the platform numbers them.
    virtual int lastError() const = 0;
};

/// Configuration error codes as the platform numbers them.
namespace SCStatus {
inline constexpr int kSCStatusOK = 0;
inline constexpr int kSCStatusFailed = 1001;
inline constexpr int kSCStatusInvalidArgument = 1002;
inline constexpr int kSCStatusAccessError = 1003;
inline constexpr int kSCStatusNoKey = 1004;
inline constexpr int kSCStatusPrefsBusy = 3002;
inline constexpr int kSCStatusNoConfigFile = 3003;
}  // namespace SCStatus

}  // namespace tobiri
