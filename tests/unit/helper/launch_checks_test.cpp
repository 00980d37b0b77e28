/*
 * Runs launchChecks and isConsoleAdministrator against fakes, so that root, /Applications, real
 * signatures and a real login are not needed. Both tables work alike: a row starts from a setup
 * that passes, its function changes a detail or two, and the result is compared with the row's
 * expectation. The setup is built anew for each row, so rows do not influence each other. Expected
 * errors are compared as whole texts, which shows at what kind of check a row stopped. The last
 * test keeps the console faked but asks the machine's real account database.
 */
#include "launch_checks.hpp"

#include "console_administrator.hpp"
#include "linux_system.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tobiri {
namespace {

namespace fs = std::filesystem;
using ProxyIPC::SigningIdentity;

const fs::path helperPath = "/Applications/Tobiri.app/Contents/MacOS/tobiri-proxy-helper";
const fs::path bundlePath = "/Applications/Tobiri.app";

// What the fake signing answers for one path. An empty info or requirement means a signature that
// lacks that part; unsigned code has no entry in FakeSigning::code at all.
struct FakeCode {
    bool valid = true;
    std::optional<Dictionary> info;
    std::optional<std::string> requirement;
};

class FakeStaticCode final : public StaticCode {
public:
    explicit FakeStaticCode(FakeCode c) : c_(std::move(c)) {}
    bool checkValidity(std::uint32_t flags) override {
        // Both flags must come with each validity query; dropping one fails the test although the
        // answer stays the same.
        EXPECT_EQ(flags, kSecCSCheckNestedCode | kSecCSStrictValidate);
        return c_.valid;
    }
    std::optional<Dictionary> signingInformation() override { return c_.info; }
    std::optional<std::string> designatedRequirement() override { return c_.requirement; }

private:
    FakeCode c_;
};

struct FakeSigning final : CodeSigning {
    std::map<fs::path, FakeCode> code;
    bool selfValid = true;
    // Unknown paths yield null, which is how the row without an application signature takes
    // effect. Known ones get a copy of the entry, so the result does not point into the map.
    std::unique_ptr<StaticCode> createWithPath(const fs::path& path) override {
        auto it = code.find(path);
        return it == code.end() ? nullptr : std::make_unique<FakeStaticCode>(it->second);
    }
    bool checkSelfValidity() override { return selfValid; }
    bool processSatisfies(pid_t, const std::string&) override { return false; }
};

struct FakeEnv final : LaunchEnvironment {
    uid_t uid = 0;
    std::optional<fs::path> exe = helperPath;
    std::map<fs::path, fs::path> links;
    uid_t effectiveUser() override { return uid; }
    std::optional<fs::path> executablePath() override { return exe; }
    // A path without an entry resolves to itself, so rows that say nothing about links behave as
    // if there were none.
    std::optional<fs::path> resolve(const fs::path& p) override {
        auto it = links.find(p);
        return it == links.end() ? p : it->second;
    }
};

// The requirement has just the identifier clause, with or without a team; the success check of the
// table compares against this exact text. Without a team the "teamid" key is left out rather than
// stored empty.
FakeCode signedAs(const std::string& id, std::optional<std::string> team) {
    Dictionary info{{"identifier", Value(id)}};
    if (team) {
        info.emplace("teamid", Value(*team));
    }
    return FakeCode{true, info, "identifier \"" + id + "\""};
}

struct Installed {
    FakeEnv env;
    FakeSigning signing;
    Installed() {
        signing.code[bundlePath] = signedAs(std::string(ProxyIPC::appIdentifier), "TEAM1");
        signing.code[helperPath] = signedAs(ProxyIPC::serviceName, "TEAM1");
    }
};

// These have to equal the texts of launchChecks byte for byte. The last one serves two causes:
// teams that differ and a failed self check.
const std::string notRoot = "Помощник запускается через SMAppService";
const std::string noPath = "Не удалось определить расположение помощника tobiri";
const std::string placement = "Помощник должен находиться в приложении в /Applications";
const std::string badSignature = "Не удалось проверить подпись компонентов tobiri";
const std::string noIdentity = "Подпись tobiri не содержит удостоверения для XPC";
const std::string mismatch = "Подписи приложения и помощника tobiri не совпадают";

TEST(LaunchChecks, Table) {
    struct Case {
        const char* name;
        std::function<void(Installed&)> change;
        std::string text;  // empty: the checks pass
    };
    const Case cases[] = {
        {"installed and signed", [](Installed&) {}, ""},
        {"not root", [](Installed& s) { s.env.uid = 501; }, notRoot},
        {"own path unknown", [](Installed& s) { s.env.exe.reset(); }, noPath},
        {"bundle in a home folder",
         [](Installed& s) {
             s.env.exe = "/Users/me/Applications/Tobiri.app/Contents/MacOS/tobiri-proxy-helper";
         },
         placement},
        {"other executable name",
         [](Installed& s) { s.env.exe = "/Applications/Tobiri.app/Contents/MacOS/helper"; },
         placement},
        {"extension in capitals",
         [](Installed& s) {
             s.env.exe = "/Applications/Tobiri.APP/Contents/MacOS/tobiri-proxy-helper";
         },
         placement},
        {"not in Contents/MacOS",
         [](Installed& s) {
             s.env.exe = "/Applications/Tobiri.app/Contents/Helpers/tobiri-proxy-helper";
         },
         placement},
        {"reaches /Applications only through a link",
         [](Installed& s) {
             // The reported path looks right but resolves to /tmp, so the refusal shows that
             // placement is judged after links are followed.
             s.env.links[helperPath] = "/tmp/Tobiri.app/Contents/MacOS/tobiri-proxy-helper";
         },
         placement},
        {"a link that resolves into /Applications",
         [](Installed& s) {
             s.env.exe = "/usr/local/bin/tobiri-proxy-helper";
             // Signatures exist only for helperPath and bundlePath, so this row passes only if the
             // resolved path is also used to look them up. exe is assigned first because the
             // link's key is read from it.
             s.env.links[*s.env.exe] = helperPath;
         },
         ""},
        {"no application signature", [](Installed& s) { s.signing.code.erase(bundlePath); },
         badSignature},
        {"invalid helper signature", [](Installed& s) { s.signing.code[helperPath].valid = false; },
         badSignature},
        {"helper identifier is not the service name",
         [](Installed& s) { s.signing.code[helperPath] = signedAs("other.id", "TEAM1"); },
         noIdentity},
        {"application identifier is not the app identifier",
         [](Installed& s) {
             s.signing.code[bundlePath] = signedAs(ProxyIPC::serviceName, "TEAM1");
         },
         noIdentity},
        {"identifier entry is not text",
         [](Installed& s) { (*s.signing.code[bundlePath].info)["identifier"] = Value(7); },
         noIdentity},
        {"no signing information", [](Installed& s) { s.signing.code[helperPath].info.reset(); },
         noIdentity},
        {"no designated requirement",
         [](Installed& s) { s.signing.code[bundlePath].requirement.reset(); }, noIdentity},
        {"both without a team",
         [](Installed& s) {
             s.signing.code[bundlePath] =
                 signedAs(std::string(ProxyIPC::appIdentifier), std::nullopt);
             s.signing.code[helperPath] = signedAs(ProxyIPC::serviceName, std::nullopt);
         },
         ""},
        {"only one with a team",
         [](Installed& s) {
             s.signing.code[helperPath] = signedAs(ProxyIPC::serviceName, std::nullopt);
         },
         mismatch},
        {"different teams",
         [](Installed& s) {
             s.signing.code[helperPath] = signedAs(ProxyIPC::serviceName, "TEAM2");
         },
         mismatch},
        {"team entry that is not text counts as none",
         [](Installed& s) {
             (*s.signing.code[bundlePath].info)["teamid"] = Value(1);
             // The application's team entry is a number and is read as no team. With the helper's
             // team gone as well, two absent teams count as equal.
             s.signing.code[helperPath] = signedAs(ProxyIPC::serviceName, std::nullopt);
         },
         ""},
        {"self integrity fails", [](Installed& s) { s.signing.selfValid = false; }, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed s;
        c.change(s);
        auto r = launchChecks(s.env, s.signing);
        if (c.text.empty()) {
            // The error text is evaluated only after a failed assertion, so r.error() is not read
            // when r holds a value. An ASSERT ends the whole test and leaves later rows unrun;
            // EXPECT lets them go on.
            ASSERT_TRUE(r.has_value()) << r.error().errorDescription;
            EXPECT_EQ(r->requirement,
                      "identifier \"" + std::string(ProxyIPC::appIdentifier) + "\"");
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().errorDescription, c.text);
        }
    }
}

struct FakeConsole final : ConsoleUser {
    std::optional<uid_t> uid;
    std::optional<uid_t> consoleUser() override { return uid; }
};

// Behaves like getgrouplist: reports the needed room when the given room is too small.
struct FakeAccounts final : AccountDatabase {
    std::map<uid_t, User> users;
    std::map<std::string, gid_t> groups;
    std::vector<gid_t> memberOf;
    int calls = 0;
    std::optional<User> user(uid_t uid) override {
        auto it = users.find(uid);
        return it == users.end() ? std::nullopt : std::optional<User>(it->second);
    }
    std::optional<gid_t> group(const std::string& name) override {
        auto it = groups.find(name);
        return it == groups.end() ? std::nullopt : std::optional<gid_t>(it->second);
    }
    // The base group goes first, so a primary group counts like a membership. Base 20 with
    // memberOf {12, 80} needs room for 3: with *count at 2 the call stores 3, returns -1 and
    // leaves out untouched; with 3 or more it fills in 20, 12, 80.
    int groupList(const std::string&, gid_t base, gid_t* out, int* count) override {
        ++calls;
        std::vector<gid_t> all{base};
        all.insert(all.end(), memberOf.begin(), memberOf.end());
        const int n = static_cast<int>(all.size());
        if (*count < n) {
            *count = n;
            return -1;
        }
        std::copy(all.begin(), all.end(), out);
        *count = n;
        return n;
    }
};

// Puts the wanted group at the very end, so a truncated list would miss it: manyGroups(4000, 80)
// is 1000 to 4998 followed by 80.
std::vector<gid_t> manyGroups(int n, gid_t last) {
    std::vector<gid_t> g;
    for (int i = 0; i < n - 1; ++i) {
        g.push_back(static_cast<gid_t>(1000 + i));
    }
    g.push_back(last);
    return g;
}

TEST(ConsoleAdministrator, Table) {
    struct Case {
        const char* name;
        uid_t uid;
        std::function<void(FakeConsole&, FakeAccounts&)> change;
        bool expected;
    };
    // The two size rows sit on either side of the limit. The primary group adds one, so 4000
    // memberships make a list of 4001, which fits in 4096, while 4096 make 4097 and are refused
    // although admin is among them.
    const Case cases[] = {
        {"console admin", 501, [](auto&, auto&) {}, true},
        {"root is never a client", 0, [](auto& c, auto&) { c.uid = 0; }, false},
        {"nobody at the console", 501, [](auto& c, auto&) { c.uid.reset(); }, false},
        {"another logged-in user", 502, [](auto&, auto&) {}, false},
        {"no user record", 501, [](auto&, auto& a) { a.users.clear(); }, false},
        {"no admin group", 501, [](auto&, auto& a) { a.groups.clear(); }, false},
        {"console user not in admin", 501,
         [](auto&, auto& a) {
             a.memberOf = {12, 61};
         },
         false},
        {"admin as primary group", 501,
         [](auto&, auto& a) {
             a.memberOf.clear();
             a.users[501].primaryGroup = 80;
         },
         true},
        {"admin found after the room doubled", 501,
         [](auto&, auto& a) { a.memberOf = manyGroups(4000, 80); }, true},
        {"more than 4096 groups", 501, [](auto&, auto& a) { a.memberOf = manyGroups(4096, 80); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConsole console;
        console.uid = 501;
        FakeAccounts accounts;
        accounts.users[501] = {"me", 20};
        accounts.groups["admin"] = 80;
        accounts.memberOf = {12, 80};
        c.change(console, accounts);
        EXPECT_EQ(isConsoleAdministrator(c.uid, console, accounts), c.expected);
        // Bounds the retries after a room that was too small. It holds for the refused row with
        // 4097 groups too, so the search has to give up and not loop.
        EXPECT_LE(accounts.calls, 9);
    }
}

TEST(ConsoleAdministrator, RealGroupDatabase) {
    PosixAccountDatabase accounts;
    const auto daemonUser = accounts.user(1);
    if (!daemonUser || !accounts.group(daemonUser->name)) {
        GTEST_SKIP() << "no user 1 with a group of its own name";
    }
    FakeConsole console;
    console.uid = 1;
    // The last argument names the group to look for; the table leaves it out and gets the one
    // called admin. Client and console uid agree in these calls, so the account lookup decides the
    // answer.
    EXPECT_TRUE(isConsoleAdministrator(1, console, accounts, daemonUser->name));
    EXPECT_FALSE(isConsoleAdministrator(1, console, accounts, "no-such-group-tobiri"));
    console.uid = 65534;
    EXPECT_FALSE(isConsoleAdministrator(65534, console, accounts, daemonUser->name));
}

}  // namespace
}  // namespace tobiri
