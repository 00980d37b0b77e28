/*
 * Builds a time-stamped line and ends the process after writing it; the formatting takes the time
 * as an argument, so it can be used apart from the exit.
 */
#include "fatal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vantu::client {

std::string fatalLine(std::string_view message, std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line.append(message);
    // The stamp ends in a space, so an empty message still gets its newline, while a message that
    // brings its own gets no second one.
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

void fatal(std::string_view message) {
    std::fflush(stdout);
    const std::string line = fatalLine(message, std::time(nullptr));
    // One write keeps the line whole; a short write is retried a bounded number of times.
    std::size_t done = 0;
    for (int attempt = 0; attempt < 16 && done < line.size(); ++attempt) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
    }
    std::exit(1);
}

}  // namespace vantu::client
