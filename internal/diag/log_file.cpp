#include "diag/log_file.hpp"

#include <boost/system/errc.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantu::diag {
namespace {

error_code lastError() {
    return {errno, boost::system::system_category()};
}

}  // namespace

LogFile::LogFile(std::string p) : path(std::move(p)) {}

LogFile::~LogFile() {
    closeLocked();
}

error_code LogFile::open() {
    std::lock_guard lock(mu);
    if (file >= 0) {
        return {};
    }
    return openLocked();
}

error_code LogFile::openLocked() {
    // Something other than a regular file at the path gets the log's own message, whatever
    // opening it would have said ("No such device or address" for a FIFO without a reader).
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        return make_error_code(Error::ErrLogFilePermissions);
    }
    // Non-blocking so that a FIFO at the path is refused below instead of hanging the
    // program until a reader appears; no controlling terminal from a terminal device.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0600);
    if (fd < 0) {
        return lastError();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_code ec = lastError();
        ::close(fd);
        return ec;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        ::close(fd);
        return make_error_code(Error::ErrLogFilePermissions);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error_code ec = lastError();
        ::close(fd);
        return ec;
    }
    file = fd;
    size = static_cast<std::uint64_t>(st.st_size);
    return {};
}

error_code LogFile::closeLocked() {
    if (file < 0) {
        return {};
    }
    int fd = file;
    file = -1;
    // After close() fails the descriptor is gone all the same, so it is never retried.
    if (::close(fd) != 0) {
        return lastError();
    }
    return {};
}

boost::system::result<std::size_t> LogFile::Write(std::string_view p) {
    std::lock_guard lock(mu);
    if (p.size() > MaxEventSize) {
        return make_error_code(Error::ErrEventTooLarge);
    }
    if (file < 0) {
        if (auto ec = openLocked()) {
            return ec;
        }
    }
    if (size + p.size() > RotateSize) {
        closeLocked();
        std::string rotated = path + ".1";
        if (::rename(path.c_str(), rotated.c_str()) != 0) {
            return lastError();
        }
        if (auto ec = openLocked()) {
            return ec;
        }
    }
    // A regular file takes the whole event in one call; the loop only covers interruptions
    // and a short write before a disk-full error, and stops once no progress is made.
    std::size_t written = 0;
    for (int attempt = 0; attempt < 64 && written < p.size(); ++attempt) {
        ssize_t n = ::write(file, p.data() + written, p.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_code ec = lastError();
            size += written;
            return ec;
        }
        if (n == 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    size += written;
    if (written < p.size()) {
        return make_error_code(boost::system::errc::io_error);
    }
    return written;
}

error_code LogFile::Close() {
    std::lock_guard lock(mu);
    return closeLocked();
}

void LogFile::write(std::string_view line) {
    (void)Write(line);
}

}  // namespace vantu::diag
