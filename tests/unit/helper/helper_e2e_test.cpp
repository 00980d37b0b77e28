// The real helper on its socket: launch checks on a signed bundle, ownership over IPC,
// recovery after SIGKILL and SIGTERM.
#include "helper_process.hpp"
#include "linux_code_signing.hpp"
#include "odd_values.hpp"
#include "pac_settings.hpp"
#include "plist_codec.hpp"
#include "proxy_ipc.hpp"
#include "python.hpp"
#include "state_files.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tobiri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::readLine;
using testing::TempFolder;
using testing::waitExit;

const std::string url = "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";
const uid_t admin = 1;  // user "daemon", a member of the group "daemon" used as admin group
const uid_t otherUser = 2;

Value service(const char* name, Dictionary proxies) {
    return Value(
        Dictionary{{"UserDefinedName", Value(name)}, {"Proxies", Value(std::move(proxies))}});
}

// Two services that differ: Wi-Fi has a manual proxy switched on, Ethernet just a list of
// exceptions. A restore therefore has to put back separate contents and cannot pass by clearing
// the proxy keys. The set S names its members by link, such as /NetworkServices/A.
Dictionary originalPreferences() {
    auto link = [](const char* id) {
        return Value(Dictionary{{"__LINK__", Value(std::string("/NetworkServices/") + id)}});
    };
    return Dictionary{
        {"CurrentSet", Value("/Sets/S")},
        {"NetworkServices",
         Value(Dictionary{
             {"A", service("Wi-Fi", {{"HTTPEnable", Value(1)}, {"HTTPProxy", Value("h")}})},
             {"B", service("Ethernet", {{"ExceptionsList", Value(Array{Value("*.lan")})}})}})},
        {"Sets",
         Value(Dictionary{
             {"S", Value(Dictionary{
                       {"Network",
                        Value(Dictionary{{"Service", Value(Dictionary{{"A", link("A")},
                                                                      {"B", link("B")}})}})}})}})}};
}

// Gives each test a temporary folder with a signed application bundle, a preferences file, a
// console seat file and a socket path, and points the real helper at them through its arguments. A
// test calls startDaemon(), opens sessions with connect() and sends lines with call(). Effects are
// checked on disk through stored(), not through the helper's word.
class HelperEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the helper runs as root";
        }
        // A refused peer's relay may be gone before the test writes to it.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the client runs as another user
        fs::create_directories(helper.parent_path());
        // Both programs must be in place before the signing below, as a helper changed after it is
        // refused at launch.
        fs::copy_file(TOBIRI_HELPER_BINARY, helper);
        fs::copy_file(TOBIRI_IPC_CLIENT_BINARY, client);
        ASSERT_TRUE(signCode(helper, ProxyIPC::serviceName, "TEAM1", key()).has_value());
        ASSERT_TRUE(
            signCode(app, std::string(ProxyIPC::appIdentifier), "TEAM1", key()).has_value());
        fs::create_directories(socket.parent_path());
        ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0755), 0);
        setConsoleUser(admin);
        auto bytes = encodeBinaryPlist(Value(originalPreferences()));
        ASSERT_TRUE(files.writeAtomically(prefs, *bytes).has_value());
    }

    void TearDown() override {
        // Also runs after a skipped SetUp, when there is no helper. Without the check, kill()
        // would take 0 or -1 as a whole group of processes.
        if (daemon.pid > 0) {
            ::kill(daemon.pid, SIGKILL);
            waitExit(daemon, 5s);
        }
    }

    // The key the test helper trusts, as the team's key for a release build.
    static const SigningKey& key() {
        static const SigningKey k = *SigningKey::load(TOBIRI_TEST_TEAM_KEY_FILE);
        return k;
    }

    void setConsoleUser(uid_t uid) {
        // The stream is a temporary, so the file is complete when the statement ends. Tests
        // rewrite it while the helper runs, and the change must count for peers and requests that
        // come later.
        std::ofstream(tmp / "seat0") << "ACTIVE_SESSIONS=c1\nACTIVE_UID=" << uid << "\n";
    }

    std::vector<std::string> daemonArgs(const fs::path& program) const {
        return {program.string(),
                "--applications",
                (tmp / "Applications").string(),
                "--state-folder",
                state.string(),
                "--preferences",
                prefs.string(),
                "--socket",
                socket.string(),
                "--console-seat",
                (tmp / "seat0").string(),
                "--admin-group",
                "daemon"};
    }

    // Ready once the socket accepts; a stale socket file left by a killed helper does not.
    void startDaemon() {
        daemon = testing::spawn(daemonArgs(helper), false, log);
        ASSERT_TRUE(eventually([&] { return accepts(socket); })) << daemonLog();
    }

    // Makes a real connection and drops it at once. A socket file with no listener behind it
    // refuses the connection, which is how a leftover file differs from a running helper.
    static bool accepts(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The zeroed structure and the length less one keep the path terminated; a longer path
        // would be cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    std::string daemonLog() const {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Starts a client that relays lines: what goes into its input reaches the helper, and replies
    // come out of its output. An empty program means the signed client in the bundle; the uid is
    // the user it acts as. extra and env carry a special mode or loader variables for single
    // tests.
    ChildProcess connect(uid_t uid, const fs::path& program = {},
                         std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args{(program.empty() ? client : program).string(),
                                      socket.string(), std::to_string(uid)};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::spawn(args, true, "/dev/null", env);
    }

    // Sends one request and returns the reply line (or "EOF" when the helper hung up).
    std::string call(ChildProcess& c, const std::string& request) {
        const std::string line = request + "\n";
        // A refused peer's relay may have printed "EOF" and gone before the request is written.
        (void)!::write(c.in, line.data(), line.size());
        // Three results stay apart: a reply, EOF for a hang-up and a timeout mark for silence, so
        // a stalled helper cannot pass for a refusal.
        return readLine(c, 10s).value_or("<timeout>");
    }
    std::string enable(ChildProcess& c, const std::string& u = url) {
        // The id 7 comes back in the reply, hence ok("7") in the tests. The address goes into the
        // JSON unescaped, so it must not hold quotes or backslashes.
        return call(c, R"({"id":7,"method":"enablePAC:reply:","url":")" + u + "\"}");
    }
    std::string restore(ChildProcess& c) {
        return call(c, R"({"id":"r","method":"restorePACWithReply:"})");
    }

    Dictionary stored() {
        auto bytes = files.read(prefs);
        auto decoded = decodePlist(**bytes);
        return *decoded->get<Dictionary>();
    }
    bool switched() {
        const auto root = stored();
        const auto& a = *root.at("NetworkServices").get<Dictionary>()->at("A").get<Dictionary>();
        const auto& p = *a.at("Proxies").get<Dictionary>();
        const Value* u = find(p, PACSettings::urlKey());
        return u != nullptr && *u == Value(url);
    }
    bool journal() const { return fs::exists(state / "proxy-backup.plist"); }
    // Needs both the old values and no backup left. It compares decoded values; two tests further
    // down compare the bytes of the file.
    bool restored() { return Value(stored()) == Value(originalPreferences()) && !journal(); }

    static std::string ok(const char* id) {
        // The id is pasted in as JSON text, so the text id of restore() must bring its own quotes.
        return std::string(R"({"id":)") + id + R"(,"error":null})";
    }
    static std::string err(const char* id, const std::string& text) {
        return std::string(R"({"id":)") + id + R"(,"error":")" + text + "\"}";
    }

    // Declared first because the paths below are built from it, in order of declaration: tmp, then
    // app, then helper and client. It is also destroyed last.
    TempFolder tmp;
    PosixStateFiles files;
    fs::path app = tmp / "Applications/Tobiri.app";
    fs::path helper = app / "Contents/MacOS/tobiri-proxy-helper";
    fs::path client = app / "Contents/MacOS/Tobiri";
    fs::path state = tmp / "state";
    fs::path prefs = tmp / "preferences.plist";
    fs::path socket = tmp / "run/helper.sock";
    fs::path log = tmp / "daemon.log";
    ChildProcess daemon;
};

TEST_F(HelperEndToEnd, EnableAndRestoreOverTheSocket) {
    startDaemon();
    auto a = connect(admin);
    EXPECT_EQ(call(a, R"({"id":1,"method":"helperBuildWithReply:"})"),
              R"({"id":1,"reply":"13.16"})");
    EXPECT_EQ(enable(a), ok("7"));
    EXPECT_TRUE(switched());
    EXPECT_TRUE(journal());
    EXPECT_EQ(restore(a), ok("\"r\""));
    EXPECT_TRUE(restored());
    EXPECT_EQ(enable(a, "http://localhost:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac"),
              err("7", "Помощник отклонил адрес PAC или запрос пользователя"));
    EXPECT_EQ(waitExit(a, 5s), 0);
}

// The session that enabled the proxy owns it until it restores or disconnects. A second session
// gets an error for both requests, with a different text for each, and its restore must not undo
// the owner's switch.
TEST_F(HelperEndToEnd, OneOwnerAndTheOwnersDisconnectRestores) {
    startDaemon();
    auto a = connect(admin);
    auto b = connect(admin);
    ASSERT_EQ(enable(a), ok("7"));
    EXPECT_EQ(enable(b), err("7", "Системный прокси уже использует другой сеанс tobiri"));
    EXPECT_EQ(restore(b), err("\"r\"", "Системный прокси использует другой сеанс tobiri"));
    EXPECT_TRUE(switched());
    EXPECT_EQ(waitExit(a, 5s), 0);  // the owner goes away
    // A disconnect has no reply to wait for, so the state is polled.
    EXPECT_TRUE(eventually([&] { return restored(); }));
    EXPECT_EQ(enable(b), ok("7"));
    EXPECT_EQ(restore(b), ok("\"r\""));
}

// The client leaves without reading a reply, so the hang-up can come while the switch-over is
// still under way. The old preferences must be back afterwards, and the ownership free for the
// next session.
TEST_F(HelperEndToEnd, RequestThenHangUpLeavesNothingBehind) {
    startDaemon();
    auto a = connect(admin);
    const std::string line = R"({"id":1,"method":"enablePAC:reply:","url":")" + url + "\"}\n";
    ASSERT_EQ(::write(a.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(waitExit(a, 5s), 0);
    EXPECT_TRUE(eventually([&] { return restored(); }));
    auto b = connect(admin);
    EXPECT_EQ(enable(b), ok("7"));
}

// Four peers are hung up on without a reply: one not on the console, one outside the admin group,
// root, and a program from outside the bundle. For the second one the seat file names that same
// user, so that the console is not what refuses it.
TEST_F(HelperEndToEnd, RefusedPeers) {
    startDaemon();
    const std::string build = R"({"id":1,"method":"helperBuildWithReply:"})";
    auto other = connect(otherUser);
    EXPECT_EQ(call(other, build), "EOF") << "not the console user";
    setConsoleUser(otherUser);
    auto notAdmin = connect(otherUser);
    EXPECT_EQ(call(notAdmin, build), "EOF") << "console user outside the admin group";
    setConsoleUser(admin);
    auto root = connect(0);
    EXPECT_EQ(call(root, build), "EOF") << "root is never a client";
    const fs::path unsigned_ = tmp / "Unsigned";
    fs::copy_file(TOBIRI_IPC_CLIENT_BINARY, unsigned_);
    auto stranger = connect(admin, unsigned_);
    EXPECT_EQ(call(stranger, build), "EOF") << "code outside the signed application";

    // Accepted while admin holds the console, then kept open to show that a later request is
    // checked against the seat file again.
    auto a = connect(admin);
    EXPECT_EQ(call(a, build), R"({"id":1,"reply":"13.16"})");
    setConsoleUser(otherUser);  // another user took the console since
    EXPECT_EQ(enable(a), err("7", "Помощник отклонил адрес PAC или запрос пользователя"));
    // The refused enable got an error and left the session open, while a line that is not JSON
    // ends it.
    EXPECT_EQ(call(a, "not json"), "EOF");
    EXPECT_TRUE(restored());
}

// SIGKILL leaves no time for a cleanup, so the switched preferences and the backup stay on disk.
// The next start has to undo them from there.
TEST_F(HelperEndToEnd, KilledOwnerIsRestoredAtTheNextStart) {
    startDaemon();
    auto a = connect(admin);
    ASSERT_EQ(enable(a), ok("7"));
    ASSERT_EQ(::kill(daemon.pid, SIGKILL), 0);
    EXPECT_EQ(waitExit(daemon, 5s), -SIGKILL);
    EXPECT_TRUE(switched());
    EXPECT_TRUE(journal());
    waitExit(a, 5s);
    startDaemon();  // the stale socket file is replaced
    // Checked without polling: the restore must be done before the new helper accepts connections.
    EXPECT_TRUE(restored());
    auto b = connect(admin);
    EXPECT_EQ(enable(b), ok("7"));
}

TEST_F(HelperEndToEnd, SigtermRestoresAndExitsZero) {
    startDaemon();
    auto a = connect(admin);
    ASSERT_EQ(enable(a), ok("7"));
    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    // The process is gone once this returns, so the restored file and the removed socket are
    // checked at once, without polling.
    EXPECT_EQ(waitExit(daemon, 10s), 0);
    EXPECT_TRUE(restored());
    EXPECT_FALSE(fs::exists(socket));
}

// A refused launch must exit with 1, log the reason and create no socket. The programs are
// functions so that the preparation of a row, such as damaging the helper, happens at its turn and
// not while the table is built.
TEST_F(HelperEndToEnd, LaunchIsRefusedOutsideTheSignedApplication) {
    struct Case {
        const char* name;
        std::function<fs::path()> program;
        std::string message;
    };
    const Case cases[] = {
        {"outside /Applications", [] { return fs::path(TOBIRI_HELPER_BINARY); },
         "Помощник должен находиться в приложении в /Applications"},
        {"helper built without a team key",
         [&] {
             const auto unkeyed =
                 tmp / "Applications/Unkeyed.app/Contents/MacOS/tobiri-proxy-helper";
             fs::create_directories(unkeyed.parent_path());
             fs::copy_file(TOBIRI_UNKEYED_HELPER_BINARY, unkeyed);
             // Signed with the same names and key as the genuine bundle, so what is left to refuse
             // is the missing key inside the program.
             EXPECT_TRUE(signCode(unkeyed, ProxyIPC::serviceName, "TEAM1", key()));
             EXPECT_TRUE(signCode(unkeyed.parent_path().parent_path().parent_path(),
                                  std::string(ProxyIPC::appIdentifier), "TEAM1", key()));
             return unkeyed;
         },
         "Не удалось проверить подпись компонентов tobiri"},
        {"helper changed after signing",
         [&] {
             std::ofstream(helper, std::ios::app) << "x";
             return helper;
         },
         "Не удалось проверить подпись компонентов tobiri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = testing::spawn(daemonArgs(c.program()), false, log);
        EXPECT_EQ(waitExit(p, 10s), 1);
        EXPECT_NE(daemonLog().find(c.message), std::string::npos) << daemonLog();
        EXPECT_FALSE(fs::exists(socket));
    }
}

// The second helper gets the same socket and state folder. It must give up with 1 and leave the
// first one serving, which the enable at the end shows.
TEST_F(HelperEndToEnd, SecondHelperDoesNotTakeOverTheSocket) {
    startDaemon();
    auto second = testing::spawn(daemonArgs(helper), false, log);
    EXPECT_EQ(waitExit(second, 10s), 1);
    EXPECT_NE(daemonLog().find("tobiri уже запущен"), std::string::npos) << daemonLog();
    auto a = connect(admin);
    EXPECT_EQ(enable(a), ok("7"));
}

// A copy of the client executable in a folder of its own.
fs::path attackerCopy(const TempFolder& tmp, const std::string& name) {
    const fs::path dir = tmp / name;
    fs::create_directories(dir);
    const fs::path exe = dir / "Tobiri";
    fs::copy_file(TOBIRI_IPC_CLIENT_BINARY, exe);
    return exe;
}

// lchown changes a symbolic link itself. Since the tests run as root, chown would follow the link
// to /dev/zero made below and change the owner of the device. The iterator does not return root
// itself, hence the separate call.
void chownTree(const fs::path& root, uid_t uid) {
    EXPECT_EQ(::lchown(root.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    }
}

// Whatever an unprivileged user puts where the helper looks, the owner's session is answered
// at once, the owner's disconnect restores, and SIGTERM still ends the helper.
TEST_F(HelperEndToEnd, UnprivilegedUserCannotStallTheDaemon) {
    const uid_t nobody = 65534;
    startDaemon();
    auto owner = connect(admin);
    ASSERT_EQ(enable(owner), ok("7"));
    std::vector<ChildProcess> attackers;
    const std::string build = R"({"id":1,"method":"helperBuildWithReply:"})";
    {
        const auto exe = attackerCopy(tmp, "fifo");
        // A FIFO where the signature of the program is looked for: a plain open for reading blocks
        // until someone writes, which nobody does here.
        ASSERT_EQ(::mkfifo((exe.string() + ".signature").c_str(), 0644), 0);
        chownTree(exe.parent_path(), nobody);
        attackers.push_back(connect(nobody, exe));
    }
    {
        const auto bundle = tmp / "zero/Evil.app";
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(TOBIRI_IPC_CLIENT_BINARY, bundle / "Contents/MacOS/Tobiri");
        // Reading /dev/zero has no end, so a check that read this file whole would not finish.
        fs::create_symlink("/dev/zero", bundle / "Contents/MacOS/zero");
        std::ofstream(bundle / "Contents/MacOS/zero.signature") << "x";
        chownTree(tmp / "zero", nobody);
        attackers.push_back(connect(nobody, bundle / "Contents/MacOS/Tobiri"));
    }
    // Both requests are sent before a reply is awaited, so the owner's call below competes with
    // the pending checks of the two peers.
    for (auto& a : attackers) {
        const std::string line = build + "\n";
        (void)!::write(a.in, line.data(), line.size());
    }
    EXPECT_EQ(call(owner, build), R"({"id":1,"reply":"13.16"})");
    for (auto& a : attackers) {
        EXPECT_EQ(readLine(a, 10s), std::optional<std::string>("EOF"));
    }
    EXPECT_EQ(waitExit(owner, 5s), 0);
    EXPECT_TRUE(eventually([&] { return restored(); }));
    auto again = connect(admin);
    ASSERT_EQ(enable(again), ok("7"));
    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(daemon, 10s), 0);
    EXPECT_TRUE(restored());
}

// The console administrator's own programs pass only as the signed application, unaltered.
TEST_F(HelperEndToEnd, ForeignCodeOfTheConsoleAdministratorIsRefused) {
    // A sanitizer build of the client would refuse to start with a library loaded before its
    // runtime; the injection must get as far as the helper.
    const std::string asanOrder = "ASAN_OPTIONS=verify_asan_link_order=0";
    startDaemon();
    const std::string build = R"({"id":1,"method":"helperBuildWithReply:"})";
    {
        SCOPED_TRACE("self-signed copy with the right identifier and team");
        const auto evil = tmp / "evil/Evil.app";
        fs::create_directories(evil / "Contents/MacOS");
        fs::copy_file(TOBIRI_IPC_CLIENT_BINARY, evil / "Contents/MacOS/Tobiri");
        // Identifier and team match the genuine application; the signature differs in the key,
        // which is made up here.
        const auto own = SigningKey::generate();
        ASSERT_TRUE(signCode(evil, std::string(ProxyIPC::appIdentifier), "TEAM1", own));
        chownTree(tmp / "evil", admin);
        auto c = connect(admin, evil / "Contents/MacOS/Tobiri");
        EXPECT_EQ(enable(c), "EOF");
    }
    {
        SCOPED_TRACE("genuine client with injected code");
        // The signed program itself, with a library loaded into its process: the file on disk is
        // unchanged, but the running code is not.
        auto c = connect(admin, {}, {},
                         {std::string("LD_PRELOAD=") + TOBIRI_PRELOAD_LIBRARY, asanOrder});
        EXPECT_EQ(enable(c), "EOF");
    }
    {
        SCOPED_TRACE("genuine client whose injected code hid its loader variable");
        // With the loader variable hidden, the refusal cannot rest on finding LD_PRELOAD in the
        // environment.
        auto c = connect(admin, {}, {},
                         {std::string("LD_PRELOAD=") + TOBIRI_PRELOAD_LIBRARY,
                          "TOBIRI_WIPE_ENVIRON=1", asanOrder});
        EXPECT_EQ(enable(c), "EOF");
    }
    EXPECT_TRUE(restored());
    auto genuine = connect(admin);
    EXPECT_EQ(call(genuine, build), R"({"id":1,"reply":"13.16"})");
}

// Two clients push as many requests as their command line says and print CUT OFF when the helper
// closes the connection. The first lets unread replies pile up, the second lets requests pile up
// in the queue. An ordinary session afterwards shows that the helper still works.
TEST_F(HelperEndToEnd, PeersOverTheirBoundsAreCutOff) {
    startDaemon();
    {
        SCOPED_TRACE("never reads its replies");
        auto c =
            connect(admin, {}, {"flood", "200000", R"({"id":1,"method":"helperBuildWithReply:"})"});
        EXPECT_EQ(readLine(c, 60s), std::optional<std::string>("CUT OFF"));
    }
    {
        SCOPED_TRACE("queues requests without waiting for answers");
        auto c =
            connect(admin, {}, {"flood", "2000", R"({"id":1,"method":"restorePACWithReply:"})"});
        EXPECT_EQ(readLine(c, 60s), std::optional<std::string>("CUT OFF"));
    }
    auto a = connect(admin);
    EXPECT_EQ(enable(a), ok("7"));
    EXPECT_EQ(restore(a), ok("\"r\""));
}

// The build is answered while a long request holds the daemon's queue.
TEST_F(HelperEndToEnd, HelperBuildIsAnsweredAtOnce) {
    startDaemon();
    // Another writer of the network preferences holds their lock, so an enable waits on it.
    const int lock = ::open((prefs.string() + "-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // The lock lasts until the descriptor is closed. O_CLOEXEC matters here: the clients are
    // started while it is open, and an inherited copy would keep the lock after the close below.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto owner = connect(admin);
    const std::string line = R"({"id":2,"method":"enablePAC:reply:","url":")" + url + "\"}\n";
    ASSERT_EQ(::write(owner.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto other = connect(admin);
    const std::string build = R"({"id":1,"method":"helperBuildWithReply:"})"
                              "\n";
    ASSERT_EQ(::write(other.in, build.data(), build.size()), static_cast<ssize_t>(build.size()));
    // The 5 seconds run while the lock is still held, so an answer that had to queue behind the
    // enable would not arrive.
    EXPECT_EQ(readLine(other, 5s), std::optional<std::string>(R"({"id":1,"reply":"13.16"})"));
    ::close(lock);
    EXPECT_EQ(readLine(owner, 10s), std::optional<std::string>(ok("2")));
}

// The switch-over and the way back leave every value of the preferences file as it was: the
// file read back is the original byte for byte, with its owner and permissions.
TEST_F(HelperEndToEnd, RestoreGivesBackTheOriginalFile) {
    if (!testing::havePython()) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    // Runs once per file format. Each round ends its helper, because the next one rewrites the
    // preferences file and starts a fresh helper.
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "binary");
        ASSERT_EQ(
            testing::python(
                testing::oddValuesPython + "dump(preferences(" + (xml ? "True" : "False") +
                    "), sys.argv[1] + '/preferences.plist', " + (xml ? "True" : "False") + ")\n",
                tmp.path()),
            0);
        ASSERT_EQ(::chmod(prefs.c_str(), 0644), 0);
        // Owner 1 differs from root, under which the helper runs, so a file replaced without care
        // for its owner would show up with owner 0.
        ASSERT_EQ(::chown(prefs.c_str(), 1, 1), 0);
        const auto original = **files.read(prefs);
        startDaemon();
        auto a = connect(admin);
        ASSERT_EQ(enable(a), ok("7"));
        // Python reads the switched file on its own: the values next to the changed keys must have
        // survived, and Ethernet must have automatic configuration switched on.
        ASSERT_EQ(testing::python(testing::oddValuesPython + R"PY(
p = plistlib.load(open(sys.argv[1] + '/preferences.plist', 'rb'))
xml = p['Elsewhere'] == odd(True)
want = preferences(xml)
assert p['Elsewhere'] == want['Elsewhere']
assert p['NetworkServices']['A']['Proxies']['Odd'] == want['NetworkServices']['A']['Proxies']['Odd']
assert p['NetworkServices']['B']['Proxies']['ProxyAutoConfigEnable'] == 1
)PY",
                                  tmp.path()),
                  0);
        EXPECT_EQ(restore(a), ok("\"r\""));
        EXPECT_TRUE(**files.read(prefs) == original) << "restored file differs";
        struct stat st {};
        ASSERT_EQ(::stat(prefs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 1u);
        ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
        EXPECT_EQ(waitExit(daemon, 10s), 0);
    }
}

// The PAC URL that the real vantu-client announces in its PAC mode is accepted by the real
// helper: every enabled service then points at it, and the end of the session gives the file
// back byte for byte.
TEST_F(HelperEndToEnd, TheClientsAnnouncedPACURLIsAcceptedAndUndone) {
    if (!testing::havePython()) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    const std::string key(64, '7');
    // Port 0 lets the system pick a free port, so the address is known only from the first line
    // the server prints.
    auto server = testing::spawn(
        {VANTU_TESTSERVER_BINARY, "-listen", "127.0.0.1:0", "-key", key, "-log-level", "error"},
        true);
    // Hides the fixture's path of the same name in this test; connect() still uses the path.
    ChildProcess client;
    // Whatever fails, neither program outlives the test.
    const std::shared_ptr<void> reaper(nullptr, [&](void*) {
        for (ChildProcess* p : {&client, &server}) {
            if (p->pid > 0) {
                ::kill(p->pid, SIGKILL);
                waitExit(*p, 5s);
            }
        }
    });
    const auto listening = readLine(server, 10s);
    ASSERT_TRUE(listening && listening->starts_with("listening ")) << listening.value_or("");
    client = testing::spawn({VANTU_CLIENT_BINARY, "-desktop-pac", "-server",
                             listening->substr(std::string("listening ").size()), "-log-file",
                             (tmp / "client.log").string()},
                            true);
    const std::string keyLine = key + "\n";
    ASSERT_EQ(::write(client.in, keyLine.data(), keyLine.size()),
              static_cast<ssize_t>(keyLine.size()));
    const auto announced = readLine(client, 20s);
    ASSERT_TRUE(announced.has_value());
    const std::string prefix = R"({"pacURL":")";
    ASSERT_TRUE(announced->starts_with(prefix) && announced->ends_with("\"}")) << *announced;
    // Takes what lies between the prefix of 11 characters and the closing quote and brace: for a
    // line of 60 characters that is 60 - 11 - 2 = 47.
    const std::string pac = announced->substr(prefix.size(), announced->size() - prefix.size() - 2);

    startDaemon();
    const auto original = **files.read(prefs);
    auto a = connect(admin);
    ASSERT_EQ(enable(a, pac), ok("7"));
    std::ofstream(tmp / "url") << pac;
    // Service A began with HTTPEnable 1, so its manual proxy must be off while the PAC address is
    // in use, and both members of the set must be switched.
    EXPECT_EQ(testing::python(R"PY(
import plistlib, sys
folder = sys.argv[1]
url = open(folder + '/url').read()
p = plistlib.load(open(folder + '/preferences.plist', 'rb'))
members = p['Sets']['S']['Network']['Service']
assert sorted(members) == ['A', 'B'], members
for sid in members:
    proxies = p['NetworkServices'][sid]['Proxies']
    assert proxies['ProxyAutoConfigEnable'] == 1, (sid, proxies)
    assert proxies['ProxyAutoConfigURLString'] == url, (sid, proxies)
    assert proxies.get('HTTPEnable', 0) == 0, (sid, proxies)
)PY",
                              tmp.path()),
              0);

    // The desktop application closes its session: the helper puts everything back.
    EXPECT_EQ(waitExit(a, 5s), 0);
    EXPECT_TRUE(eventually([&] { return !journal() && **files.read(prefs) == original; }))
        << "the preferences file is not the original again";

    // The desktop application is done with the client too: the end of its input ends it.
    EXPECT_EQ(waitExit(client, 10s), 0);
    ::kill(server.pid, SIGTERM);
    EXPECT_EQ(waitExit(server, 10s), 0);
}

}  // namespace
}  // namespace tobiri
