/*
 * Runs test programs as child processes and waits on them with deadlines. spawn forks and returns
 * a ChildProcess whose pid and pipe ends the other calls use and update: readLine takes output
 * through the pending buffer, while waitExit closes the input pipe, reaps the child and then
 * closes the output pipe. Output still in the pipe is lost once the child is reaped, so readLine
 * has to come first.
 */
#include "helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tobiri::testing {

ChildProcess spawn(const std::vector<std::string>& argv, bool pipes,
                   const std::filesystem::path& log, const std::vector<std::string>& env) {
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    // The copies made by dup2 lose the close-on-exec flag, so they alone of these descriptors
    // outlive execv. A child that kept the write end of its own input would never see end of
    // input.
    if (pipes && (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)) {
        return {};
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (pipes) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
        } else {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        for (const auto& e : env) {
            ::putenv(const_cast<char*>(e.c_str()));
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ChildProcess child;
    child.pid = pid;
    if (pipes) {
        ::close(toChild[0]);
        ::close(fromChild[1]);
        child.in = toChild[1];
        child.out = fromChild[0];
    }
    return child;
}

std::optional<int> waitExit(ChildProcess& child, std::chrono::milliseconds limit) {
    // Closing the input first lets a child that reads until end of input, as the socket client
    // does, finish within the limit.
    if (child.in >= 0) {
        ::close(child.in);
        child.in = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child.pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.pid = -1;
            if (child.out >= 0) {
                ::close(child.out);
                child.out = -1;
            }
            // A child whose execv failed shows up here as 127; one ended by SIGKILL gives -9.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        // After a timeout pid is kept, so a later call can still reap the child.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::optional<std::string> readLine(ChildProcess& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One read may bring several lines: from "a\nb\n" the first call returns "a", and the next
        // finds "b" here without polling.
        if (const auto nl = child.pending.find('\n'); nl != std::string::npos) {
            std::string line = child.pending.substr(0, nl);
            child.pending.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{child.out, POLLIN, 0};
        // poll takes a negative timeout as no limit at all, so a passed deadline has to be caught
        // before the call.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buf[4096];
        const ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n <= 0) {
            return std::nullopt;
        }
        child.pending.append(buf, static_cast<std::size_t>(n));
    }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tobiri::testing
