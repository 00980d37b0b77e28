#pragma once

#include "desktop_error.hpp"
#include "plist_value.hpp"
#include "proxy_snapshot.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tobiri {

/// Proxy property names as the platform stores them in a service's proxies configuration.
namespace ProxyKeys {
inline const std::string kSCPropNetProxiesHTTPEnable = "HTTPEnable";
inline const std::string kSCPropNetProxiesHTTPSEnable = "HTTPSEnable";
inline const std::string kSCPropNetProxiesSOCKSEnable = "SOCKSEnable";
inline const std::string kSCPropNetProxiesProxyAutoDiscoveryEnable = "ProxyAutoDiscoveryEnable";
inline const std::string kSCPropNetProxiesFTPEnable = "FTPEnable";
inline const std::string kSCPropNetProxiesGopherEnable = "GopherEnable";
inline const std::string kSCPropNetProxiesRTSPEnable = "RTSPEnable";
inline const std::string kSCPropNetProxiesExcludeSimpleHostnames = "ExcludeSimpleHostnames";
inline const std::string kSCPropNetProxiesProxyAutoConfigEnable = "ProxyAutoConfigEnable";
inline const std::string kSCPropNetProxiesProxyAutoConfigURLString = "ProxyAutoConfigURLString";
inline const std::string kSCPropNetProxiesProxyAutoConfigJavaScript = "ProxyAutoConfigJavaScript";
inline const std::string kSCPropNetProxiesExceptionsList = "ExceptionsList";
}  // namespace ProxyKeys

/// What a PAC switch-over writes into each service, and how it is undone.
///
/// Pure code: it works on configuration dictionaries and never touches the system.
struct PACSettings {
    /// The PAC URL that the switch-over installs.
    std::string url;
    /// Key to the value the switch-over writes.
    Dictionary overrides;
    /// Keys the switch-over deletes.
    std::vector<std::string> removed;

    /// The key holding the PAC URL.
    static const std::string& urlKey() {
        return ProxyKeys::kSCPropNetProxiesProxyAutoConfigURLString;
    }
    /// The key holding the PAC switch.
    static const std::string& enabledKey() {
        return ProxyKeys::kSCPropNetProxiesProxyAutoConfigEnable;
    }
    /// Switches the system's network settings tool shows; turned off by the switch-over.
    static const std::array<std::string, 4>& networkSetupSwitches();
    /// Further switches turned off by the switch-over.
    static const std::array<std::string, 4>& otherDisabled();
    /// Keys deleted by the switch-over.
    static const std::array<std::string, 2>& otherRemoved();

    /// The installation for `url`.
    explicit PACSettings(std::string url);

    /// Result of `replacing`: the configuration to write and the backup of what it replaces.
    struct Replacement {
        Dictionary configuration;
        Bytes backup;
    };

    /// The new configuration for `current` and a binary property list of exactly the touched
    /// keys `current` holds, with their values.
    Result<Replacement> replacing(const Dictionary& current) const;

    /// The configuration to write back into a service, or none when the service no longer
    /// belongs to this switch-over and must be left alone.
    Result<std::optional<Dictionary>> restoring(const Dictionary& current,
                                                const ProxySnapshot::Service& entry) const;

    /// Whether `key` holds a number other than zero in `configuration`.
    static bool isEnabled(const std::string& key, const Dictionary& configuration);

private:
    std::vector<std::string> touchedKeys() const;
};

}  // namespace tobiri
