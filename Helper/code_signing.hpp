#pragma once

#include "plist_value.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tobiri {

/// Keys of the signing-information dictionary, as the platform names them.
namespace SigningKeys {
inline const std::string kSecCodeInfoIdentifier = "identifier";
inline const std::string kSecCodeInfoTeamIdentifier = "teamid";
}  // namespace SigningKeys

/// Validation flags: check nested code, strict validation.
inline constexpr std::uint32_t kSecCSCheckNestedCode = 1u << 3;
inline constexpr std::uint32_t kSecCSStrictValidate = 1u << 4;

/// Signed code on disk: an application bundle or an executable.
class StaticCode {
public:
    virtual ~StaticCode() = default;
    /// Whether the signature is intact and covers the code as it is now.
    virtual bool checkValidity(std::uint32_t flags) = 0;
    /// The signing information, or none when it cannot be read.
    virtual std::optional<Dictionary> signingInformation() = 0;
    /// Text of the designated requirement, or none.
    virtual std::optional<std::string> designatedRequirement() = 0;
};

/// The platform's code-signing services, as far as the helper uses them.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    /// A static code object for the path; null when none can be made.
    virtual std::unique_ptr<StaticCode> createWithPath(const std::filesystem::path& path) = 0;
    /// Whether the running helper's own code is intact.
    virtual bool checkSelfValidity() = 0;
    /// Whether the running process `pid` is code satisfying `requirement`.
    virtual bool processSatisfies(pid_t pid, const std::string& requirement) = 0;
};

/// What the launch checks need to know about the running process.
class LaunchEnvironment {
public:
    virtual ~LaunchEnvironment() = default;
    /// The effective user id.
    virtual uid_t effectiveUser() = 0;
    /// Path of the running executable, none when it cannot be found.
    virtual std::optional<std::filesystem::path> executablePath() = 0;
    /// The path with every symbolic link resolved, none when it cannot be resolved.
    virtual std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) = 0;
};

}  // namespace tobiri
