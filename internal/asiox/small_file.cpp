/*
 * Reads a whole regular file into a string, refusing one over the limit. Failures carry the
 * operation and path in front of the code's message, as in "open /x: not a regular file".
 */
#include "asiox/small_file.hpp"

#include <boost/system/generic_category.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantu::asiox {
namespace {

DetailedError failed(const std::string& op, const std::string& path, error_code ec) {
    return DetailedError{ec, op + " " + path + ": " + ec.message()};
}

error_code fromErrno(int err) {
    return {err, boost::system::generic_category()};
}

}  // namespace

boost::system::result<std::string, DetailedError> readSmallFile(const std::string& path,
                                                                std::size_t limit) {
    // Non-blocking, so that opening a FIFO never waits for its writer.
    int fd = -1;
    // After 100 interrupted attempts the loop ends and the interruption itself is reported.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 || errno != EINTR) {
            break;
        }
    }
    if (fd < 0) {
        return failed("open", path, fromErrno(errno));
    }
    // Closes the descriptor on every return below; the error is built from errno before this
    // destructor runs.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return failed("stat", path, fromErrno(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return failed("open", path, Error::notRegularFile);
    }
    // Refuses a file already too large before the buffer is allocated; a size equal to the limit
    // passes.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return failed("read", path, Error::fileTooLarge);
    }
    // One byte more than the limit tells a file that grew meanwhile from one that fits.
    std::string content(limit + 1, '\0');
    std::size_t got = 0;
    int interrupts = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        // The count covers the whole file, not one read: the 100th interruption falls through to
        // the error below.
        if (n < 0 && errno == EINTR && ++interrupts < 100) {
            continue;
        }
        if (n < 0) {
            return failed("read", path, fromErrno(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // With a limit of 10 the buffer holds 11 bytes: 10 read is a fit, 11 means the file is too
    // large.
    if (got > limit) {
        return failed("read", path, Error::fileTooLarge);
    }
    content.resize(got);
    return content;
}

}  // namespace vantu::asiox
