#pragma once

#include "desktop_error.hpp"
#include "plist_value.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <sys/types.h>

namespace tobiri {

/// Largest file the helper reads into memory: its journal and the network preferences are a
/// few kilobytes; anything near this bound is a broken or hostile file.
inline constexpr std::size_t maxStateFileBytes = 16u << 20;

/// The file operations on the helper's journal. A seam so tests can fail or interrupt each one.
class StateFiles {
public:
    virtual ~StateFiles() = default;

    /// Writes the whole file through a temporary file moved into place (mode 0600), and makes
    /// the move durable. A failure of any step, the folder's sync included, is reported.
    virtual Result<void> writeAtomically(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes) = 0;
    /// The file's bytes, none when no file exists at `path`. Only a regular file is read, never
    /// through a symbolic link, and never more than `maxStateFileBytes`.
    virtual Result<std::optional<Bytes>> read(const std::filesystem::path& path) = 0;
    /// Whether something exists at `path` (a dangling link counts).
    virtual bool exists(const std::filesystem::path& path) = 0;
    /// Deletes the file and makes the deletion durable.
    virtual Result<void> remove(const std::filesystem::path& path) = 0;
    /// Removes the temporary files that writes of `path` interrupted by a crash left in its
    /// folder. Call it only while no other writer of `path` can be at work.
    virtual void removeStaleTemporaries(const std::filesystem::path& path) = 0;
};

/// The steps of writing or removing a file, in the order they happen.
enum class WriteStep { Create, Write, Sync, Own, Rename, SyncFolder, Unlink };

/// Called before each step with the file the step is about; a non-zero errno makes the step
/// fail with it. Tests use it to fail a step, or to kill the process at one.
using WriteStepHook = std::function<int(WriteStep, const std::filesystem::path&)>;

/// Owner and permissions a replaced file keeps.
struct FileOwnership {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0600;
};

/// The real file system.
class PosixStateFiles final : public StateFiles {
public:
    explicit PosixStateFiles(WriteStepHook hook = {}) : hook_(std::move(hook)) {}

    Result<void> writeAtomically(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) override;
    Result<std::optional<Bytes>> read(const std::filesystem::path& path) override;
    bool exists(const std::filesystem::path& path) override;
    Result<void> remove(const std::filesystem::path& path) override;

    /// `writeAtomically` with the given owner and permissions on the new file.
    Result<void> replace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const FileOwnership& ownership);
    /// Like `read`; also tells the file's owner and permissions.
    Result<std::optional<Bytes>> read(const std::filesystem::path& path, FileOwnership* ownership);
    void removeStaleTemporaries(const std::filesystem::path& path) override;

private:
    int step(WriteStep s, const std::filesystem::path& path) const;
    Result<void> syncFolder(const std::filesystem::path& path) const;

    WriteStepHook hook_;
};

/// Text of a failed file operation, worded like the platform's file errors.
DesktopError fileError(std::string_view action, const std::filesystem::path& path, int err);

}  // namespace tobiri
