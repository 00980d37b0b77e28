#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tobiri::testing {

/// A child process, optionally with pipes to its standard input and output.
struct ChildProcess {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string pending;
};

/// Starts `argv`; with `pipes` its standard input and output are connected to the test,
/// otherwise both output streams go to `log`. `env`, when not empty, adds to the environment.
ChildProcess spawn(const std::vector<std::string>& argv, bool pipes,
                   const std::filesystem::path& log = "/dev/null",
                   const std::vector<std::string>& env = {});

/// Waits at most `limit` for the child to exit; its exit status, or none when it is still
/// running (or was killed by a signal: then -signal).
std::optional<int> waitExit(ChildProcess& child, std::chrono::milliseconds limit);

/// One line from the child's standard output, without the newline; none after `limit`.
std::optional<std::string> readLine(ChildProcess& child, std::chrono::milliseconds limit);

/// Polls `condition` every 10 ms for at most `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tobiri::testing
