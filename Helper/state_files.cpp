#include "state_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tobiri {
namespace {

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

DesktopError fileError(std::string_view action, const std::filesystem::path& path, int err) {
    return fail("The file “" + path.filename().string() + "” couldn't be " + std::string(action) +
                ": " + std::strerror(err));
}

Result<void> PosixStateFiles::writeAtomically(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) {
    std::random_device rd;
    const auto tmp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(rd()) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fileError("saved", path, errno);
    }
    // The file is complete and on disk before it takes the journal's name, so a crash leaves
    // either the old state or the whole new file.
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fileError("saved", path, err);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fileError("saved", path, err);
    }
    syncFolder(path.parent_path());
    return {};
}

Result<std::optional<Bytes>> PosixStateFiles::read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<Bytes>();
        }
        return fileError("opened", path, errno);
    }
    Bytes bytes;
    std::uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fileError("opened", path, err);
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return std::optional<Bytes>(std::move(bytes));
}

bool PosixStateFiles::exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> PosixStateFiles::remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        return fileError("removed", path, errno);
    }
    syncFolder(path.parent_path());
    return {};
}

}  // namespace tobiri
