#include "config/config.hpp"

#include <boost/system/system_category.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vantu::config {
namespace {

error_code lastSystemError() {
    return {errno, boost::system::system_category()};
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Closes the descriptor on every path out of readCredential.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() { ::close(fd_); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

result<std::string> readCredential(std::string_view value, std::string_view file,
                                   std::size_t limit) {
    if (file.empty()) {
        return std::string(value);
    }
    if (!value.empty()) {
        return error_code(Error::ErrChooseKeySource);
    }
    const std::string path(file);
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            break;
        }
    }
    if (fd < 0) {
        return lastSystemError();
    }
    FileCloser closer(fd);

    // One byte more than the limit tells a full-size file from a larger one.
    std::string content(limit + 1, '\0');
    std::size_t got = 0;
    int interrupts = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR && ++interrupts < 100) {
                continue;
            }
            return lastSystemError();
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) {
        return error_code(Error::ErrCredentialTooLarge);
    }
    content.resize(got);
    return std::string(trimSpace(content));
}

result<ClientKey> ReadClientKey(std::string_view value, std::string_view file) {
    auto text = readCredential(value, file, credentialFileLimit);
    if (!text) {
        return text.error();
    }
    return ParseClientKey(*text);
}

}  // namespace vantu::config
