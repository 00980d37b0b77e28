/*
 * Signs small bundles in temporary folders with a generated key and checks how LinuxCodeSigning
 * judges them, first as files and then as a running process. The setup types write the files and
 * sign them; a test row then tampers with them or starts them in a certain way before the verdict
 * is asked for. Signing must follow the last intended write, since a later change is what breaks a
 * signature. Signing and checking share one team key, which some tests swap for another key or for
 * none. Hostile inputs are judged through bounded and must yield a plain refusal.
 */
#include "linux_code_signing.hpp"

#include "bounded_child.hpp"
#include "bplist_reader.hpp"
#include "launch_checks.hpp"
#include "linux_system.hpp"
#include "plist_codec.hpp"
#include "state_files.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tobiri {
namespace {

namespace fs = std::filesystem;
using testing::bounded;
using testing::TempFolder;

void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The team's key for these tests, and another one that stands for anybody else's.
const SigningKey& teamKey() {
    // Generated once per process on first use, so bundles signed in one place verify in another.
    // The key differs from run to run, hence no test may compare with a fixed signature.
    static const SigningKey key = SigningKey::generate();
    return key;
}

// An application bundle with a main executable and the helper, both signed, then the bundle.
struct Bundle {
    TempFolder tmp;
    fs::path app = tmp / "Applications/Tobiri.app";
    fs::path helper = app / "Contents/MacOS/tobiri-proxy-helper";
    // Pinned to the team key whatever key the constructor signs with, which is how a bundle signed
    // with a foreign key gets refused.
    LinuxCodeSigning signing{teamKey().publicKey()};

    explicit Bundle(std::optional<std::string> team = "TEAM1", const SigningKey& key = teamKey()) {
        writeFile(app / "Contents/Info.plist", "info");
        writeFile(app / "Contents/MacOS/Tobiri", "main executable");
        writeFile(helper, "helper executable");
        // The helper is signed first because the bundle's signature covers it: signing it again
        // later leaves the helper valid but breaks the application, as a row below shows.
        EXPECT_TRUE(signCode(helper, ProxyIPC::serviceName, team, key).has_value());
        EXPECT_TRUE(signCode(app, std::string(ProxyIPC::appIdentifier), team, key).has_value());
    }
    // Missing code and code with a bad signature both come out as false.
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
    // With a team the requirement names identifier and team but no digest, unlike the ad hoc form
    // tested further down.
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
             // The team key signs this, so the helper is valid by itself in spite of its other
             // team name. The application is still refused, as its signature was made over the
             // former helper.
             ASSERT_TRUE(signCode(b.helper, ProxyIPC::serviceName, "EVIL", teamKey()).has_value());
         },
         false, true},
        {"file added to the bundle",
         [](Bundle& b) { writeFile(b.app / "Contents/Resources/extra", "x"); }, false, true},
        {"main executable replaced by a link",
         [](Bundle& b) {
             fs::remove(b.app / "Contents/MacOS/Tobiri");
             // The link takes the name of the file it replaces, so the names in the bundle stay
             // the same and the entry itself has to give the change away.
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
    // rfind with start 0 matches only at the beginning, so this is a prefix test; the digest that
    // follows depends on the file and is not compared.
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
    // Differing teams give this text too, but both signatures name TEAM1, so here it comes from
    // the self check.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().errorDescription, "Подписи приложения и помощника tobiri не совпадают");
    // The third argument is the folder that must hold the application, so the same files are now
    // outside it.
    auto outside = launchChecks(env, b.signing, "/Applications");
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().errorDescription,
              "Помощник должен находиться в приложении в /Applications");
}

TEST(LinuxCodeSigning, OnlyTheTeamKeyMakesASignature) {
    const SigningKey other = SigningKey::generate();
    {
        SCOPED_TRACE("self-signed copy with the right identifier and team");
        Bundle evil("TEAM1", other);
        EXPECT_FALSE(evil.valid(evil.app));
        EXPECT_FALSE(evil.valid(evil.helper));
    }
    {
        SCOPED_TRACE("no pinned key");
        Bundle b;
        // Without a key the code object still exists, but validity fails and no requirement is
        // given out.
        LinuxCodeSigning unkeyed(std::nullopt);
        auto code = unkeyed.createWithPath(b.app);
        ASSERT_TRUE(code);
        EXPECT_FALSE(code->checkValidity(kSecCSCheckNestedCode | kSecCSStrictValidate));
        EXPECT_EQ(code->designatedRequirement(), std::nullopt);
    }
    {
        SCOPED_TRACE("record edited after signing");
        Bundle b;
        PosixStateFiles files;
        auto record = decodePlist(**files.read(signatureRecordPath(b.app)));
        ASSERT_TRUE(record.has_value());
        (*record->get<Dictionary>())["teamid"] = Value("EVIL");
        ASSERT_TRUE(files.writeAtomically(signatureRecordPath(b.app), *encodeBinaryPlist(*record)));
        EXPECT_FALSE(b.valid(b.app));
    }
    EXPECT_EQ(parseTeamKey(teamKeyText(teamKey().publicKey())), teamKey().publicKey());
    EXPECT_EQ(parseTeamKey(""), std::nullopt);
    EXPECT_EQ(parseTeamKey(std::string(64, 'g')), std::nullopt);
}

// A 7 KB binary property list whose shared references expand to 3 GB of text.
Bytes plistBomb() {
    // Appends the low n bytes of v, highest first: v = 3012 with n = 4 gives 00 00 0B C4.
    auto be = [](Bytes& out, std::uint64_t v, int n) {
        for (int i = n; i-- > 0;) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    offsets.push_back(out.size());
    out.insert(out.end(), {0x5F, 0x11, 0x0B, 0xB8});
    out.insert(out.end(), 3000, 'a');
    // Each array only repeats a reference to the object before it: object 1 holds 1000 references
    // to the text, object 2 holds 998 to object 1. Expanding them costs 998 * 1000 * 3000 =
    // 2,994,000,000 letters, while a reference takes two bytes here.
    for (const auto& [count, ref] : {std::pair{1000, 0}, std::pair{998, 1}}) {
        offsets.push_back(out.size());
        out.insert(out.end(), {0xAF, 0x11});
        be(out, static_cast<std::uint64_t>(count), 2);
        for (int i = 0; i < count; ++i) {
            be(out, static_cast<std::uint64_t>(ref), 2);
        }
    }
    // The objects lie at 8, 3012 and 5016 and the table at 7016. Three entries of 4 bytes and a
    // trailer of 32 bring the whole to 7060 bytes.
    const std::uint64_t table = out.size();
    for (auto o : offsets) {
        be(out, o, 4);
    }
    // The trailer gives the width of a table entry (4) and of a reference (2), then the object
    // count, the root object and the table's position. The widths have to agree with the be calls
    // above.
    out.insert(out.end(), 6, 0);
    out.push_back(4);
    out.push_back(2);
    be(out, 3, 8);
    be(out, 2, 8);
    be(out, table, 8);
    return out;
}

// ftruncate sets the size without writing data, so on a file system with sparse files gigabytes
// cost hardly any space, yet a reader would get all the zeros. The ASSERT macros need a function
// that returns void.
void sparse(const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// What a local user can put where the helper looks: none of it may hang, exhaust or pass it.
TEST(LinuxCodeSigning, HostileCodeIsRefusedWithinBounds) {
    struct Case {
        const char* name;
        std::function<fs::path(Bundle&)> make;
    };
    const Case cases[] = {
        {"FIFO as the signature record of an executable",
         [](Bundle& b) {
             const auto exe = b.tmp / "Tobiri";
             writeFile(exe, "copied executable");
             // Opening a FIFO for reading normally blocks until a writer opens it, and none comes
             // here.
             EXPECT_EQ(::mkfifo((exe.string() + ".signature").c_str(), 0644), 0);
             return exe;
         }},
        {"FIFO inside a signed bundle",
         [](Bundle& b) {
             EXPECT_EQ(::mkfifo((b.app / "Contents/fifo").c_str(), 0644), 0);
             return b.app;
         }},
        {"nested code linked to /dev/zero, bundle signed with it",
         [](Bundle& b) {
             // Reading /dev/zero never reaches an end. The bundle is signed with the link in
             // place, so the refusal cannot rest on a change made after signing.
             fs::create_symlink("/dev/zero", b.app / "Contents/MacOS/zero");
             writeFile(b.app / "Contents/MacOS/zero.signature", "x");
             EXPECT_TRUE(signCode(b.app, std::string(ProxyIPC::appIdentifier), "TEAM1", teamKey()));
             return b.app;
         }},
        {"4 GB sparse file added to a signed bundle",
         [](Bundle& b) {
             sparse(b.app / "Contents/Resources/huge", off_t{4} << 30);
             return b.app;
         }},
        {"4 GB sparse file in a bundle without a signature record",
         [](Bundle& b) {
             fs::remove(signatureRecordPath(b.app));
             sparse(b.app / "Contents/Resources/huge", off_t{4} << 30);
             return b.app;
         }},
        {"signature record that expands to gigabytes",
         [](Bundle& b) {
             PosixStateFiles files;
             EXPECT_TRUE(files.writeAtomically(signatureRecordPath(b.app), plistBomb()));
             return b.app;
         }},
        {"3 GB sparse signature record",
         [](Bundle& b) {
             const auto record = signatureRecordPath(b.app);
             fs::remove(record);
             sparse(record, off_t{3} << 30);
             return b.app;
         }},
        {"signature folder is a link to a genuine one",
         [](Bundle& b) {
             Bundle genuine;
             const auto folder = b.app / "Contents/_CodeSignature";
             fs::remove_all(folder);
             fs::create_directory_symlink(genuine.app / "Contents/_CodeSignature", folder);
             return b.app;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle b;
        const fs::path target = c.make(b);
        // The expected value is an optional that holds false. An empty one does not equal it, so a
        // check without a verdict fails here just like one that accepts.
        EXPECT_EQ(bounded([&] { return b.valid(target); }), std::optional<bool>(false));
    }
    EXPECT_EQ(readBinaryPlist(plistBomb()), std::nullopt);
}

// A signed client started as an unprivileged user; its pid once it runs the signed image.
struct SignedClient {
    TempFolder tmp;
    fs::path app = tmp / "Client.app";
    fs::path exe = app / "Contents/MacOS/Client";
    pid_t pid = -1;

    SignedClient() {
        ::chmod(tmp.path().c_str(), 0755);
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe);
        fs::permissions(exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                 fs::perms::group_read | fs::perms::others_read);
        EXPECT_TRUE(signCode(app, std::string(ProxyIPC::appIdentifier), "TEAM1", teamKey()));
    }
    ~SignedClient() {
        // kill with -1 would signal every process the caller may signal, so the initial value must
        // not get through. The client is killed and reaped before tmp is destroyed, because
        // members go after the destructor's body.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Starts the client with `env`; waits (bounded) until `ready` holds for its /proc folder.
    void start(std::vector<std::string> env, const std::function<bool(const fs::path&)>& ready) {
        pid = ::fork();
        if (pid == 0) {
            std::vector<char*> envp;
            for (auto& e : env) {
                envp.push_back(e.data());
            }
            envp.push_back(nullptr);
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group. Failures end in _exit, so the child does not run on as a second copy of
            // the test.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(126);
            }
            ::execle(exe.c_str(), "Client", "30", static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        const fs::path proc = "/proc/" + std::to_string(pid);
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            // Until exec succeeds, /proc/pid/exe names the test program, so this keeps the client
            // from being judged too early. The link holds a resolved path, so exe must contain no
            // links itself. With ec an unreadable link gives an empty path and another round; 500
            // rounds of 10 ms make about 5 seconds.
            if (fs::read_symlink(proc / "exe", ec) == exe && ready(proc)) {
                return;
            }
            ::usleep(10000);
        }
        ADD_FAILURE() << "client did not start";
    }
};

// Reads to the end of the stream instead of asking for a size, which /proc files report as 0. A
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LinuxCodeSigning, RunningProcessIsJudgedByItsBundleAndItsCode) {
    if (!fs::exists("/bin/sleep")) {
        GTEST_SKIP() << "no /bin/sleep";
    }
    LinuxCodeSigning signing{teamKey().publicKey()};
    // The client runs as an unprivileged user, who may not reach into the build folder (a
    // checkout in a private temporary folder, say): it loads a copy from a folder of its reach.
    TempFolder lib;
    ::chmod(lib.path().c_str(), 0755);
    const fs::path library = lib / "libhelper_preload.so";
    fs::copy_file(TOBIRI_PRELOAD_LIBRARY, library);
    fs::permissions(library, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const std::string preload = "LD_PRELOAD=" + library.string();
    const auto mapped = [](const fs::path& proc) {
        return slurp(proc / "maps").find("helper_preload") != std::string::npos;
    };
    const auto wiped = [&](const fs::path& proc) {
        // Waits until the library is loaded and the environment no longer shows it, so what is
        // left to find is the mapping.
        return mapped(proc) && slurp(proc / "environ").find("LD_PRELOAD") == std::string::npos;
    };
    // Past its exec and its loader: environment and mappings are the program's own.
    const auto started = [](const fs::path& proc) {
        return slurp(proc / "maps").find("libc.so") != std::string::npos;
    };
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::function<bool(const fs::path&)> ready;
        bool accepted;
    };
    // The rows differ in environment and in what start waits for; the image is signed the same way
    // each time. The last row injects nothing: a library path in the environment is enough for a
    // refusal.
    const Case cases[] = {
        {"genuine", {"PATH=/usr/bin"}, started, true},
        {"code injected with LD_PRELOAD", {preload}, mapped, false},
        {"injected code that wiped its trace from the environment",
         {preload, "TOBIRI_WIPE_ENVIRON=1"},
         wiped,
         false},
        {"loader told where to look for libraries",
         {"LD_LIBRARY_PATH=/nonexistent"},
         started,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedClient client;
        // Taken from the client's own bundle, so a refusal is due to how the process was started
        // and not to a foreign requirement.
        const auto requirement = *signing.createWithPath(client.app)->designatedRequirement();
        client.start(c.env, c.ready);
        EXPECT_EQ(signing.processSatisfies(client.pid, requirement), c.accepted);
        if (c.accepted) {
            // One extra space is enough to be refused, so requirement texts must be passed on
            // unchanged.
            EXPECT_FALSE(signing.processSatisfies(client.pid, requirement + " "));
        }
    }
    EXPECT_FALSE(signing.processSatisfies(::getpid(), "identifier \"x\" and cdhash H\"00\""))
        << "unsigned test program";
    EXPECT_FALSE(signing.checkSelfValidity());
}

}  // namespace
}  // namespace tobiri
