#include "linux_code_signing.hpp"

#include "launch_checks.hpp"
#include "linux_system.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tobiri {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// An application bundle with a main executable and the helper, both signed, then the bundle.
struct Bundle {
    TempFolder tmp;
    fs::path app = tmp / "Applications/Tobiri.app";
    fs::path helper = app / "Contents/MacOS/tobiri-proxy-helper";
    LinuxCodeSigning signing;

    explicit Bundle(std::optional<std::string> team = "TEAM1") {
        writeFile(app / "Contents/Info.plist", "info");
        writeFile(app / "Contents/MacOS/Tobiri", "main executable");
        writeFile(helper, "helper executable");
        EXPECT_TRUE(signCode(helper, ProxyIPC::serviceName, team).has_value());
        EXPECT_TRUE(signCode(app, std::string(ProxyIPC::appIdentifier), team).has_value());
    }
    bool valid(const fs::path& p) {
        auto code = signing.createWithPath(p);
        return code && code->checkValidity(kSecCSCheckNestedCode | kSecCSStrictValidate);
    }
};

TEST(LinuxCodeSigning, SignedCodeIsValidAndCarriesItsIdentity) {
    Bundle b;
    EXPECT_TRUE(b.valid(b.app));
    EXPECT_TRUE(b.valid(b.helper));
    auto app = signingIdentity(b.signing, b.app, std::string(ProxyIPC::appIdentifier));
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->team, std::optional<std::string>("TEAM1"));
    EXPECT_EQ(app->requirement, "identifier \"" + std::string(ProxyIPC::appIdentifier) +
                                    "\" and certificate leaf[subject.OU] = \"TEAM1\"");
    auto wrong = signingIdentity(b.signing, b.helper, std::string(ProxyIPC::appIdentifier));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().errorDescription, "Подпись tobiri не содержит удостоверения для XPC");
}

TEST(LinuxCodeSigning, AnyChangeInvalidatesTheSignature) {
    struct Case {
        const char* name;
        std::function<void(Bundle&)> change;
        bool appValid;
        bool helperValid;
    };
    const Case cases[] = {
        {"helper bytes changed", [](Bundle& b) { writeFile(b.helper, "evil helper"); }, false,
         false},
        {"helper re-signed by someone else",
         [](Bundle& b) {
             writeFile(b.helper, "evil helper");
             ASSERT_TRUE(signCode(b.helper, ProxyIPC::serviceName, "EVIL").has_value());
         },
         false, true},
        {"file added to the bundle",
         [](Bundle& b) { writeFile(b.app / "Contents/Resources/extra", "x"); }, false, true},
        {"main executable replaced by a link",
         [](Bundle& b) {
             fs::remove(b.app / "Contents/MacOS/Tobiri");
             fs::create_symlink("/bin/sh", b.app / "Contents/MacOS/Tobiri");
         },
         false, true},
        {"signature record removed", [](Bundle& b) { fs::remove(signatureRecordPath(b.app)); },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle b;
        c.change(b);
        EXPECT_EQ(b.valid(b.app), c.appValid);
        EXPECT_EQ(b.valid(b.helper), c.helperValid);
    }
}

TEST(LinuxCodeSigning, AdHocRequirementNamesTheDigest) {
    Bundle b(std::nullopt);
    auto code = b.signing.createWithPath(b.helper);
    ASSERT_TRUE(code);
    auto dr = code->designatedRequirement();
    ASSERT_TRUE(dr.has_value());
    EXPECT_EQ(dr->rfind("identifier \"" + ProxyIPC::serviceName + "\" and cdhash H\"", 0), 0u);
    EXPECT_FALSE(code->signingInformation()->count("teamid"));
    EXPECT_EQ(b.signing.createWithPath(b.tmp / "missing"), nullptr);
}

TEST(LinuxCodeSigning, LaunchChecksOnRealFiles) {
    Bundle b;
    struct Env final : LaunchEnvironment {
        fs::path exe;
        uid_t effectiveUser() override { return 0; }
        std::optional<fs::path> executablePath() override { return exe; }
        std::optional<fs::path> resolve(const fs::path& p) override {
            return LinuxLaunchEnvironment().resolve(p);
        }
    } env;
    env.exe = b.helper;
    // This test program is not signed, so only the self check can fail.
    auto r = launchChecks(env, b.signing, b.tmp / "Applications");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().errorDescription, "Подписи приложения и помощника tobiri не совпадают");
    auto outside = launchChecks(env, b.signing, "/Applications");
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().errorDescription,
              "Помощник должен находиться в приложении в /Applications");
}

TEST(LinuxCodeSigning, RunningProcessIsJudgedByItsBundle) {
    if (!fs::exists("/bin/sleep")) {
        GTEST_SKIP() << "no /bin/sleep";
    }
    TempFolder tmp;
    const fs::path app = tmp / "Client.app";
    const fs::path exe = app / "Contents/MacOS/Client";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    ASSERT_TRUE(signCode(app, std::string(ProxyIPC::appIdentifier), "TEAM1").has_value());
    LinuxCodeSigning signing;
    const auto requirement = *signing.createWithPath(app)->designatedRequirement();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(exe.c_str(), "Client", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait (bounded) until the child has exec'd.
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != exe;
         ++i) {
        ::usleep(10000);
    }
    EXPECT_TRUE(signing.processSatisfies(pid, requirement));
    EXPECT_FALSE(signing.processSatisfies(pid, requirement + " "));
    EXPECT_FALSE(signing.processSatisfies(::getpid(), requirement)) << "unsigned test program";
    EXPECT_FALSE(signing.checkSelfValidity());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tobiri
