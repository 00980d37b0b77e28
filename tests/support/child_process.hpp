#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantu::testing {

/// How a program run ended.
struct ProcessOutcome {
    /// Exit status, or -1 when the program did not exit normally (or was killed at the limit).
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

/// Runs `argv` (program path first) with `input` on its standard input, then end of input,
/// and collects both outputs. `env` adds or replaces "NAME=VALUE" entries of this process's
/// environment. With `terminateAfter`, the program is sent SIGTERM that long after its start.
/// A program still running after `limit` is killed and the test fails.
ProcessOutcome runProcess(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds limit = std::chrono::seconds(20),
                          const std::vector<std::string>& env = {},
                          std::optional<std::chrono::milliseconds> terminateAfter = std::nullopt);

/// A program that runs beside a test, such as a server, until the object goes: it is then
/// sent SIGTERM, given a moment, and killed if it still runs.
class BackgroundProcess {
public:
    /// Starts `argv` and waits (at most `limit`) for the first line on its standard output,
    /// which goes to `firstLine` without its line feed. Fails the test and returns null when
    /// the program cannot start or says nothing in time.
    static std::unique_ptr<BackgroundProcess> start(
        const std::vector<std::string>& argv, std::string& firstLine,
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    BackgroundProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
    pid_t pid_;
    int out_;
};

}  // namespace vantu::testing
