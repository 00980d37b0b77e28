#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace tobiri::testing {

/// Runs `check` in a child process; its answer, or none when it did not answer within `limit`
/// (then the child is killed). For checks that, when broken, hang instead of failing.
inline std::optional<bool> bounded(const std::function<bool()>& check,
                                   std::chrono::seconds limit = std::chrono::seconds(20)) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(check() ? 1 : 0);
    }
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 1;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

}  // namespace tobiri::testing
