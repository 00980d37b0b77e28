#pragma once

#include "code_signing.hpp"
#include "desktop_error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tobiri {

/// Code signatures on this machine: a signature record (a binary property list) beside the
/// code, holding the signing identifier, the optional team and a SHA-256 digest of the code.
///
/// - an executable `path` is signed by the file `path + ".signature"`, whose digest covers
///   the executable's bytes;
/// - an application bundle `path` is signed by "Contents/_CodeSignature/CodeSignature.plist";
///   its digest covers a sorted manifest of every file, folder and link of the bundle outside
///   "Contents/_CodeSignature" (the nested signatures included), so nested code is signed
///   first, then the bundle.
///
/// Validity recomputes the digest; with nested-code checking every nested executable's
/// signature must be valid too. The designated requirement is derived from the record:
/// `identifier "<id>" and certificate leaf[subject.OU] = "<team>"` for team-signed code,
/// `identifier "<id>" and cdhash H"<digest>"` for code signed without a team.
class LinuxCodeSigning final : public CodeSigning {
public:
    std::unique_ptr<StaticCode> createWithPath(const std::filesystem::path& path) override;
    bool checkSelfValidity() override;
    bool processSatisfies(pid_t pid, const std::string& requirement) override;
};

/// Signs the executable or bundle at `path` with `identifier` and an optional team.
Result<void> signCode(const std::filesystem::path& path, const std::string& identifier,
                      const std::optional<std::string>& team);

/// Where the signature record of the code at `path` lives.
std::filesystem::path signatureRecordPath(const std::filesystem::path& path);

}  // namespace tobiri
