#pragma once

#include "desktop_error.hpp"
#include "plist_value.hpp"

#include <filesystem>
#include <optional>
#include <span>

namespace tobiri {

/// The file operations on the helper's journal. A seam so tests can fail or interrupt each one.
class StateFiles {
public:
    virtual ~StateFiles() = default;

    /// Writes the whole file through a temporary file moved into place (mode 0600).
    virtual Result<void> writeAtomically(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes) = 0;
    /// The file's bytes, none when no file exists at `path`.
    virtual Result<std::optional<Bytes>> read(const std::filesystem::path& path) = 0;
    /// Whether something exists at `path` (a dangling link counts).
    virtual bool exists(const std::filesystem::path& path) = 0;
    /// Deletes the file.
    virtual Result<void> remove(const std::filesystem::path& path) = 0;
};

/// The real file system.
class PosixStateFiles final : public StateFiles {
public:
    Result<void> writeAtomically(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) override;
    Result<std::optional<Bytes>> read(const std::filesystem::path& path) override;
    bool exists(const std::filesystem::path& path) override;
    Result<void> remove(const std::filesystem::path& path) override;
};

/// Text of a failed file operation, worded like the platform's file errors.
DesktopError fileError(std::string_view action, const std::filesystem::path& path, int err);

}  // namespace tobiri
