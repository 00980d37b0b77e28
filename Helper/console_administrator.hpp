#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace tobiri {

/// Who is logged in at the console.
class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    /// The console user's uid, none when nobody is logged in.
    virtual std::optional<uid_t> consoleUser() = 0;
};

/// The user and group database.
class AccountDatabase {
public:
    virtual ~AccountDatabase() = default;
    /// A user record.
    struct User {
        std::string name;
        gid_t primaryGroup = 0;
    };
    /// The user with this uid (getpwuid).
    virtual std::optional<User> user(uid_t uid) = 0;
    /// The group id of the group with this name (getgrnam).
    virtual std::optional<gid_t> group(const std::string& name) = 0;
    /// getgrouplist: fills `groups` with up to `*count` ids and returns the number found, or
    /// -1 when there was not room, with `*count` set as the platform sets it.
    virtual int groupList(const std::string& user, gid_t base, gid_t* groups, int* count) = 0;
};

/// Whether `uid` is the user logged in at the console and a member of the administrators'
/// group. Never fails: every problem answers false. Root is never a client.
bool isConsoleAdministrator(uid_t uid, ConsoleUser& console, AccountDatabase& accounts,
                            const std::string& adminGroup = "admin");

}  // namespace tobiri
