#pragma once

#include "code_signing.hpp"
#include "desktop_error.hpp"
#include "proxy_ipc.hpp"

#include <filesystem>
#include <string>

namespace tobiri {

/// The signature facts of the code at `path`, which must carry the signing `identifier`.
Result<ProxyIPC::SigningIdentity> signingIdentity(CodeSigning& signing,
                                                  const std::filesystem::path& path,
                                                  const std::string& identifier);

/// Checks that the helper runs as root from inside the desktop application installed in
/// `applications` and that application and helper carry matching signatures. Returns the
/// application's identity, whose requirement every client must satisfy.
Result<ProxyIPC::SigningIdentity> launchChecks(
    LaunchEnvironment& env, CodeSigning& signing,
    const std::filesystem::path& applications = "/Applications");

/// The application bundle containing `executable`, when the path has the shape
/// <bundle>.app/Contents/MacOS/tobiri-proxy-helper inside `applications`.
std::optional<std::filesystem::path> helperBundle(const std::filesystem::path& executable,
                                                  const std::filesystem::path& applications);

}  // namespace tobiri
