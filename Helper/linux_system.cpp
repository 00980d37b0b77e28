/*
 * Answers who an account is, who sits at the console and which program is running, by asking the C
 * library, a seat file and /proc. Nothing is cached here, so each call looks again. Failures come
 * back as an empty optional, except for the group list, which passes on the library's own return
 * code.
 */
#include "linux_system.hpp"

#include <charconv>
#include <fstream>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace tobiri {

std::optional<AccountDatabase::User> PosixAccountDatabase::user(uid_t uid) {
    // The record may sit in static storage that the next lookup overwrites, so the pointer is not
    // kept.
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr || pw->pw_name == nullptr) {
        return std::nullopt;
    }
    return User{pw->pw_name, pw->pw_gid};
}

std::optional<gid_t> PosixAccountDatabase::group(const std::string& name) {
    const struct group* gr = ::getgrnam(name.c_str());
    if (gr == nullptr) {
        return std::nullopt;
    }
    return gr->gr_gid;
}

int PosixAccountDatabase::groupList(const std::string& user, gid_t base, gid_t* groups,
                                    int* count) {
    // `count` goes in as the capacity of `groups` and comes out as the number of groups; -1 means
    // the array was too small.
    return ::getgrouplist(user.c_str(), base, groups, count);
}

std::optional<uid_t> LinuxConsoleUser::consoleUser() {
    std::ifstream in(seatFile_);
    std::string line;
    const std::string key = "ACTIVE_UID=";
    // A seat file is a handful of short lines; read no more than a few dozen.
    for (int i = 0; i < 64 && std::getline(in, line); ++i) {
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        uid_t uid = 0;
        const char* first = line.data() + key.size();
        const char* last = line.data() + line.size();
        auto [end, ec] = std::from_chars(first, last, uid);
        // The whole rest of the line must be a number: "ACTIVE_UID=1000" gives 1000, while
        // "ACTIVE_UID=" and "ACTIVE_UID=1000x" give none. The first line with the key settles the
        // answer.
        if (ec != std::errc() || end != last || first == last) {
            return std::nullopt;
        }
        return uid;
    }
    return std::nullopt;
}

uid_t LinuxLaunchEnvironment::effectiveUser() {
    return ::geteuid();
}

std::optional<std::filesystem::path> LinuxLaunchEnvironment::executablePath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    // readlink adds no terminating zero, so the length it returned bounds the string.
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<std::filesystem::path> LinuxLaunchEnvironment::resolve(
    const std::filesystem::path& path) {
    char buf[PATH_MAX];
    // realpath follows symbolic links and fails when a part of the path does not exist.
    if (::realpath(path.c_str(), buf) == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(buf);
}

}  // namespace tobiri
