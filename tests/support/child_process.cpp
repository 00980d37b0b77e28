/*
 * Runs real programs for tests over pipes, in two ways. The one-shot run feeds input, collects
 * both outputs until each reaches its end, and only then reaps the program for its status. The
 * background run reads just the first output line and returns an object that owns the process and
 * its pipe until it is destroyed. Both build the environment and argument arrays with the same
 * helpers and start the program through one spawn function. Pipes are created close-on-exec, so
 * the program keeps only the ends put on its standard descriptors.
 */
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantu::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This process's environment with `extra` added or put in place of same-named entries.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The name keeps its '=', so an extra "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATHEXT=.a" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) {
            replaced = replaced || x.starts_with(name);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result points into `strings`, which must outlive it and stay unchanged meanwhile. The
// closing null is the end mark that argv and envp arrays need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawns with the given descriptors as standard input, output and error (-1: leave as is).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        // dup2 clears close-on-exec on the new descriptor, so the standard one survives the exec
        // while the original pipe end is closed by it.
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    }
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    }
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

// Blocks until the process ends and reaps it. Death by a signal is not a normal exit and gives -1.
int waitStatus(pid_t pid) {
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        return WEXITSTATUS(wstatus);
    }
    return -1;
}

}  // namespace

// SIGPIPE is ignored for the whole test process, so writing to a program that has already gone
// returns an error instead of ending the tests.
ProcessOutcome runProcess(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds limit, const std::vector<std::string>& env,
                          std::optional<std::chrono::milliseconds> terminateAfter) {
    ProcessOutcome result;
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const auto start = Clock::now();
    // The program's ends are closed here right after the spawn. While this process still held
    // out[1] or err[1], reading the other end would never report end of file.
    const pid_t pid = spawn(argv, environment(env), in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    // Inputs are far below the pipe's capacity, so this never waits for the reader; a program
    // that does not read its input sees the pipe close all the same.
    if (!input.empty()) {
        EXPECT_GE(::write(in[1], input.data(), input.size()), 0);
    }
    ::close(in[1]);

    // The limit counts from just before the spawn, so start-up time is included.
    const auto deadline = start + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
        // Resetting the optional makes this a single SIGTERM. Output is still collected
        // afterwards, so what the program prints while shutting down is kept.
        if (terminateAfter && Clock::now() - start >= *terminateAfter) {
            ::kill(pid, SIGTERM);
            terminateAfter.reset();
        }
        // The 100 ms timeout brings a silent program back to the deadline and terminate checks, so
        // either may act up to about that much late.
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors and reports 0 events for them, which is how a
            // finished output drops out. Any event leads to a read, since a hang-up can arrive
            // without POLLIN.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // An output still open means that the deadline passed or poll failed. The kill comes before
    // the wait below, which would otherwise block on a running program.
    if (open > 0) {
        ADD_FAILURE() << argv[0] << " did not finish within " << limit.count() << " ms";
        ::kill(pid, SIGKILL);
        for (auto& f : fds) {
            if (f.fd >= 0) {
                ::close(f.fd);
            }
        }
    }
    result.status = waitStatus(pid);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& argv,
                                                            std::string& firstLine,
                                                            std::chrono::milliseconds limit) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return nullptr;
    }
    const pid_t pid = spawn(argv, environment({}), -1, out[1], -1);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return nullptr;
    }
    // From here the object owns the process and the read end, so each failing return below also
    // stops and reaps the program.
    std::unique_ptr<BackgroundProcess> proc(new BackgroundProcess(pid, out[0]));
    const auto deadline = Clock::now() + limit;
    firstLine.clear();
    while (Clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        // A timeout or an interrupted poll only leads back to the deadline check.
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        // Reading one byte at a time leaves whatever follows the line feed in the pipe.
        char c = 0;
        const ssize_t n = ::read(out[0], &c, 1);
        if (n <= 0) {
            break;
        }
        if (c == '\n') {
            return proc;
        }
        firstLine.push_back(c);
    }
    ADD_FAILURE() << argv[0] << " did not start; it said: " << firstLine;
    return nullptr;
}

BackgroundProcess::~BackgroundProcess() {
    ::kill(pid_, SIGTERM);
    // Up to 50 checks 20 ms apart give the program about one second to act on SIGTERM. WNOHANG
    // makes waitpid return 0 while it still runs; once it returns the pid, the process is reaped
    // and must not be signalled again.
    for (int i = 0; i < 50; ++i) {
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            ::close(out_);
            return;
        }
        ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
}

}  // namespace vantu::testing
