/*
 * Decides whether a uid is both the console user and in the administrators' group, asking the
 * account database only after the console check has passed. Every lookup that finds nothing ends
 * in false.
 */
#include "console_administrator.hpp"

#include <algorithm>
#include <vector>

namespace tobiri {

bool isConsoleAdministrator(uid_t uid, ConsoleUser& console, AccountDatabase& accounts,
                            const std::string& adminGroup) {
    if (uid == 0) {
        return false;
    }
    const auto consoleUID = console.consoleUser();
    if (!consoleUID || *consoleUID != uid) {
        return false;
    }
    const auto user = accounts.user(uid);
    if (!user) {
        return false;
    }
    const auto admin = accounts.group(adminGroup);
    if (!admin) {
        return false;
    }
    // Room for 16 ids, doubled up to 4096: nine attempts at most.
    for (int room = 16; room <= 4096; room *= 2) {
        // Both the buffer and count are set afresh for each attempt, because a failed call may
        // have changed count.
        std::vector<gid_t> groups(static_cast<std::size_t>(room));
        int count = room;
        if (accounts.groupList(user->name, user->primaryGroup, groups.data(), &count) >= 0) {
            // Keeps the search inside the buffer even if the reported count is negative or larger
            // than the room given.
            const auto n = static_cast<std::size_t>(std::clamp(count, 0, room));
            return std::find(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(n),
                             *admin) != groups.begin() + static_cast<std::ptrdiff_t>(n);
        }
    }
    return false;
}

}  // namespace tobiri
