#pragma once

#include "code_signing.hpp"
#include "desktop_error.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tobiri {

/// An Ed25519 public key: the signing team's key, pinned into the helper at build time.
using TeamKey = std::array<std::uint8_t, 32>;

/// The key from 64 hex digits; none for anything else (an empty setting included).
std::optional<TeamKey> parseTeamKey(std::string_view hex);

/// The 64 hex digits of a key.
std::string teamKeyText(const TeamKey& key);

/// An Ed25519 private key, used by `tobiri-codesign` (and tests) to sign code.
class SigningKey {
public:
    /// A new random key.
    static SigningKey generate();
    /// A key from a PEM file (PKCS #8, as `openssl genpkey -algorithm ed25519` writes it).
    static Result<SigningKey> load(const std::filesystem::path& pem);
    /// Writes the key as PEM, mode 0600.
    Result<void> save(const std::filesystem::path& pem) const;
    /// The public half.
    TeamKey publicKey() const;
    /// The 64-byte signature of `message`.
    Bytes sign(std::span<const std::uint8_t> message) const;

private:
    explicit SigningKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
    std::shared_ptr<void> key_;  // EVP_PKEY
};

/// Bounds of every check of code on disk and of running processes. A peer names the files,
/// so each bound keeps a hostile bundle from costing the helper more than a genuine one.
struct CodeCheckLimits {
    /// Entries (files, folders, links) a bundle may hold.
    std::size_t maxEntries = 100000;
    /// Folder nesting inside a bundle.
    int maxDepth = 64;
    /// Bytes of code a signature may cover.
    std::uint64_t maxBytes = std::uint64_t{4} << 30;
    /// Time one check of a process may take before it fails.
    std::chrono::milliseconds checkTime = std::chrono::seconds(10);
};

/// Code signatures on this machine: a signature record (a binary property list) beside the
/// code, holding the signing identifier, the optional team, a SHA-256 digest of the code, the
/// number of entries and bytes it covers, and an Ed25519 signature over all of these by the
/// team key.
///
/// - an executable `path` is signed by the file `path + ".signature"`, whose digest covers
///   the executable's bytes;
/// - an application bundle `path` is signed by "Contents/_CodeSignature/CodeSignature.plist";
///   its digest covers a sorted manifest of every file, folder and link of the bundle outside
///   "Contents/_CodeSignature" (the nested signatures included), so nested code is signed
///   first, then the bundle.
///
/// Only records signed by the pinned team key are valid; without a pinned key nothing is.
/// Validity reads the record first and checks its signature, then compares the bundle's shape
/// (entries and sizes, from the folder alone) with the record, and only then hashes. With
/// nested-code checking every nested executable's signature must be valid too. Files are
/// opened without following links and without blocking; only regular files, folders and links
/// may make up a bundle. The designated requirement is derived from the record:
/// `identifier "<id>" and certificate leaf[subject.OU] = "<team>"` for team-signed code,
/// `identifier "<id>" and cdhash H"<digest>"` for code signed without a team.
///
/// A running process satisfies a requirement when its image is the signed executable (the
/// same file) of valid code with that requirement, its dynamic loader was given no variables
/// of its own (LD_*, GLIBC_TUNABLES), and every executable mapping comes from the signed
/// code or from a root-owned file in the system's library folders.
class LinuxCodeSigning final : public CodeSigning {
public:
    explicit LinuxCodeSigning(std::optional<TeamKey> teamKey, CodeCheckLimits limits = {});

    std::unique_ptr<StaticCode> createWithPath(const std::filesystem::path& path) override;
    bool checkSelfValidity() override;
    bool processSatisfies(pid_t pid, const std::string& requirement) override;

private:
    std::optional<TeamKey> teamKey_;
    CodeCheckLimits limits_;
};

/// Signs the executable or bundle at `path` with `identifier`, an optional team and `key`.
Result<void> signCode(const std::filesystem::path& path, const std::string& identifier,
                      const std::optional<std::string>& team, const SigningKey& key);

/// Where the signature record of the code at `path` lives.
std::filesystem::path signatureRecordPath(const std::filesystem::path& path);

/// Largest signature record the helper reads.
inline constexpr std::size_t maxSignatureRecordBytes = 64 * 1024;

/// The identity a signature record claims, when its signature by `key` is valid. Pure code:
/// no file is touched, so anything found at a record's path can be fed to it.
struct SignatureRecord {
    std::string identifier;
    std::optional<std::string> team;
    Bytes digest;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};
std::optional<SignatureRecord> verifySignatureRecord(std::span<const std::uint8_t> record,
                                                     const std::optional<TeamKey>& key);

/// The record for `record`'s facts, signed with `key`.
Result<Bytes> encodeSignatureRecord(const SignatureRecord& record, const SigningKey& key);

}  // namespace tobiri
