/*
 * Creates folders and writes new files through plain POSIX calls, turning a failed call into an
 * error that names the operation, the path and the reason. A caller first makes the folder, then
 * takes a descriptor and name from the temporary file step, and hands both to the writing step,
 * which takes over the descriptor.
 */
#include "clientcore/files.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantu::clientcore::detail {

using boost::system::error_code;

DetailedError osError(const std::string& op, const std::string& path, int err) {
    const error_code ec(err, boost::system::generic_category());
    return DetailedError{ec, op + " " + path + ": " + ec.message()};
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "a/b/c" gives "a/b", while "/x" must give "/" and not an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

boost::system::result<void, DetailedError> makeDirs(const std::string& dir) {
    std::size_t pos = 0;
    // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b"; pos then becomes 5, past the size
    // of 4, and the loop ends.
    while (pos <= dir.size()) {
        const auto next = dir.find('/', pos);
        const auto end = next == std::string::npos ? dir.size() : next;
        const std::string partial = dir.substr(0, end);
        pos = end + 1;
        if (partial.empty() || partial == "." || partial == "..") {
            continue;
        }
        // An existing ancestor is fine and keeps its permissions.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return osError("mkdir", partial, errno);
        }
    }
    struct stat st {};
    // EEXIST is also reported for a plain file, so the final path must be checked to be a folder.
    if (::stat(dir.c_str(), &st) != 0) {
        return osError("stat", dir, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return osError("mkdir", dir, ENOTDIR);
    }
    return {};
}

boost::system::result<int, DetailedError> createTemp(const std::string& dir,
                                                     const std::string& prefix, std::string& path) {
    for (int tries = 0; tries < 100; ++tries) {
        std::uint32_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
            // Without random bytes the name comes from the process id plus the try number, so each
            // retry still gets a different name.
            r = static_cast<std::uint32_t>(::getpid()) * 2654435761u +
                static_cast<std::uint32_t>(tries);
        }
        path = dir + "/" + prefix + std::to_string(r);
        // O_EXCL makes creation fail if the name exists, so an existing file is not opened or
        // truncated.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            return osError("open", path, errno);
        }
    }
    return osError("open", path, EEXIST);
}

boost::system::result<void, DetailedError> writeAndClose(int fd, const std::string& path,
                                                         const std::string& data, bool sync) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take just part of the data; done marks where the next one resumes.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return osError("write", path, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return osError("sync", path, err);
    }
    if (::close(fd) != 0) {
        return osError("close", path, errno);
    }
    return {};
}

}  // namespace vantu::clientcore::detail
