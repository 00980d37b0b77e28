#pragma once

#include "code_signing.hpp"
#include "console_administrator.hpp"

#include <filesystem>

namespace tobiri {

/// The user and group database through getpwuid, getgrnam and getgrouplist.
class PosixAccountDatabase final : public AccountDatabase {
public:
    std::optional<User> user(uid_t uid) override;
    std::optional<gid_t> group(const std::string& name) override;
    int groupList(const std::string& user, gid_t base, gid_t* groups, int* count) override;
};

/// The console user as systemd-logind records it: the line "ACTIVE_UID=<uid>" of the seat's
/// state file (by default /run/systemd/seats/seat0). No file, or no active session, means
/// nobody is logged in at the console. The file is read on every question, so a change of
/// the console user is seen at once.
class LinuxConsoleUser final : public ConsoleUser {
public:
    explicit LinuxConsoleUser(std::filesystem::path seatFile = "/run/systemd/seats/seat0")
        : seatFile_(std::move(seatFile)) {}
    std::optional<uid_t> consoleUser() override;

private:
    std::filesystem::path seatFile_;
};

/// The running process: its effective uid and its executable from /proc/self/exe.
class LinuxLaunchEnvironment final : public LaunchEnvironment {
public:
    uid_t effectiveUser() override;
    std::optional<std::filesystem::path> executablePath() override;
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) override;
};

}  // namespace tobiri
