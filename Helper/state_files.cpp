/*
 * Reads, replaces and deletes small files so that a crash during a write leaves either the old
 * file or the whole new one. A write goes to a temporary file beside the target, which is filled,
 * given its owner and mode, synced and renamed over the target; a sync of the folder follows. The
 * optional hook runs ahead of the writing and removing steps and can make one fail with an errno
 * of its choice. Reading goes through one bounded routine that refuses anything but a regular
 * file.
 */
#include "state_files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tobiri {
namespace {

// Temporary files are ".<name>.<random>.tmp" beside the file they replace.
std::string temporaryPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}

// Closes its descriptor at the end of the scope and cannot be copied, so nothing is closed twice.
// It accepts the -1 of a failed open, which callers test through get().
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

DesktopError fileError(std::string_view action, const std::filesystem::path& path, int err) {
    return fail("The file “" + path.filename().string() + "” couldn't be " + std::string(action) +
                ": " + std::strerror(err));
}

int PosixStateFiles::step(WriteStep s, const std::filesystem::path& path) const {
    return hook_ ? hook_(s, path) : 0;
}

Result<void> PosixStateFiles::syncFolder(const std::filesystem::path& path) const {
    const auto folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    int err = step(WriteStep::SyncFolder, path);
    if (err == 0) {
        const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
            err = errno;
        }
    }
    // Without the folder's sync the new name may not survive a crash, so the caller must not
    // go on as if it would.
    if (err != 0) {
        return fileError("saved", path, err);
    }
    return {};
}

Result<void> PosixStateFiles::writeAtomically(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) {
    return replace(path, bytes, FileOwnership{::geteuid(), ::getegid(), 0600});
}

Result<void> PosixStateFiles::replace(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes,
                                      const FileOwnership& ownership) {
    std::random_device rd;
    // The temporary file shares the target's folder because rename is atomic only within one file
    // system.
    const auto tmp = path.parent_path() / (temporaryPrefix(path) + std::to_string(rd()) + ".tmp");
    int err = step(WriteStep::Create, tmp);
    const Descriptor fd(
        err != 0 ? -1
                 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return fileError("saved", path, err != 0 ? err : errno);
    }
    // Callers pass errno by value, so it is read before unlink can change it.
    const auto failed = [&](int e) {
        ::unlink(tmp.c_str());
        return fileError("saved", path, e);
    };
    // The file is complete and on disk before it takes the final name, so a crash leaves
    // either the old state or the whole new file.
    for (std::size_t done = 0; done < bytes.size();) {
        if ((err = step(WriteStep::Write, tmp)) != 0) {
            return failed(err);
        }
        // write may take only a part: of 10000 bytes it may store 4096, and the next round then
        // offers the other 5904. An empty span skips the loop and leaves an empty file.
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 makes no progress, so it counts as an I/O error; repeating it could go on
        // for ever.
        if (n <= 0) {
            return failed(n < 0 ? errno : EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    if ((err = step(WriteStep::Own, tmp)) != 0) {
        return failed(err);
    }
    // The owner goes first because changing it may clear the set-user-ID and set-group-ID bits,
    // and both come before fsync so that they reach the disk with the data. The mask drops the
    // file type bits of a mode.
    if (::fchown(fd.get(), ownership.uid, ownership.gid) != 0 ||
        ::fchmod(fd.get(), ownership.mode & 07777) != 0) {
        return failed(errno);
    }
    if ((err = step(WriteStep::Sync, tmp)) != 0 || ::fsync(fd.get()) != 0) {
        return failed(err != 0 ? err : errno);
    }
    if ((err = step(WriteStep::Rename, path)) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        return failed(err != 0 ? err : errno);
    }
    // The new file is already in place here, so an error from this sync does not mean that the old
    // content is back.
    return syncFolder(path);
}

Result<std::optional<Bytes>> PosixStateFiles::read(const std::filesystem::path& path) {
    return read(path, nullptr);
}

Result<std::optional<Bytes>> PosixStateFiles::read(const std::filesystem::path& path,
                                                   FileOwnership* ownership) {
    // Never blocks on a FIFO or device, never follows a link, never reads without bound.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            // No file is a plain answer, not an error, and differs from an empty file, which gives
            // an empty byte string.
            return std::optional<Bytes>();
        }
        return fileError("opened", path, errno);
    }
    struct stat st {};
    // The checks look at the open descriptor, not the path, so they hold for the very file that is
    // read.
    if (::fstat(fd.get(), &st) != 0) {
        return fileError("opened", path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fileError("opened", path, EINVAL);
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxStateFileBytes) {
        return fileError("opened", path, EFBIG);
    }
    if (ownership != nullptr) {
        *ownership = FileOwnership{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    }
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fileError("opened", path, errno);
        }
        if (n == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > maxStateFileBytes) {
            return fileError("opened", path, EFBIG);  // it grew while we read
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return std::optional<Bytes>(std::move(bytes));
}

bool PosixStateFiles::exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> PosixStateFiles::remove(const std::filesystem::path& path) {
    if (const int err = step(WriteStep::Unlink, path); err != 0) {
        return fileError("removed", path, err);
    }
    // A file that does not exist is an error here, unlike in read.
    if (::unlink(path.c_str()) != 0) {
        return fileError("removed", path, errno);
    }
    return syncFolder(path);
}

void PosixStateFiles::removeStaleTemporaries(const std::filesystem::path& path) {
    const auto folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const std::string prefix = temporaryPrefix(path);
    const std::string suffix = ".tmp";
    // A folder holds a handful of files; the bound only guards against a broken one.
    for (int i = 0; i < 100000; ++i) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        // The length test stops prefix and suffix from sharing a dot: for a file "x", the name
        // ".x.tmp" starts with ".x." and ends in ".tmp", but its 6 characters are not more than 3
        // + 4.
        if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix)) {
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

}  // namespace tobiri
