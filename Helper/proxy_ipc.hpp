#pragma once

#include <optional>
#include <string>
#include <string_view>

#ifndef TOBIRI_APP_IDENTIFIER
#define TOBIRI_APP_IDENTIFIER "app.tobiri.desktop"
#endif

/// Names shared by the helper and the desktop application.
namespace tobiri::ProxyIPC {

/// Bundle identifier of the desktop application, fixed at build time.
inline constexpr std::string_view appIdentifier = TOBIRI_APP_IDENTIFIER;
/// IPC service name, the label of the daemon's queue and the helper's signing identifier.
inline const std::string serviceName = std::string(appIdentifier) + ".proxy-helper";
/// Name of the launchd property list the application registers the helper under.
inline const std::string plistName = serviceName + ".plist";
/// File name of the helper executable inside the application bundle.
inline constexpr std::string_view executableName = "tobiri-proxy-helper";
/// Default state folder holding the lock file and the journal.
inline const std::string stateFolder = "/private/var/db/" + std::string(appIdentifier);

/// The signature facts the helper takes from a piece of signed code.
struct SigningIdentity {
    /// Text form of the code's designated requirement.
    std::string requirement;
    /// Signing team; none for code signed without a team.
    std::optional<std::string> team;

    friend bool operator==(const SigningIdentity&, const SigningIdentity&) = default;
};

}  // namespace tobiri::ProxyIPC

namespace tobiri::TobiriBuild {

/// Helper build reported to clients.
inline constexpr std::string_view number = "13.16";

}  // namespace tobiri::TobiriBuild
