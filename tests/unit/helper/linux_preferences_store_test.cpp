/*
 * Works the preferences store and ProxyPreferences on a real property list in a temporary folder.
 * The fixture writes samplePreferences before each test, though some tests replace that file at
 * once. Changes go through a store session or through enable and restore, and are then mostly
 * judged by reading the file again rather than by asking the object that wrote it. A session is
 * locked and synchronized before its services are queried. The last test kills a child at one
 * write step after another and has fresh objects in the parent undo what was left.
 */
#include "linux_preferences_store.hpp"

#include "odd_values.hpp"
#include "pac_settings.hpp"
#include "plist_codec.hpp"
#include "proxy_preferences.hpp"
#include "python.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace tobiri {
namespace {

using testing::TempFolder;

const std::string pacURL = "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";

// inactive disables the service itself. A disabled proxies protocol is another matter: there the
// same key sits inside proxies, as in service D.
Value service(const char* name, Dictionary proxies, bool inactive = false) {
    Dictionary s{{"UserDefinedName", Value(name)},
                 {"Interface", Value(Dictionary{{"DeviceName", Value("en0")}})},
                 {"Proxies", Value(std::move(proxies))}};
    if (inactive) {
        s.emplace("__INACTIVE__", Value(1));
    }
    return Value(std::move(s));
}

Value link(const char* id) {
    return Value(Dictionary{{"__LINK__", Value(std::string("/NetworkServices/") + id)}});
}

// Preferences laid out like the system's: two enabled services in a chosen order, one
// disabled service, one service whose proxies protocol is disabled, one outside the set.
Dictionary samplePreferences() {
    // ServiceOrder puts B before A, the reverse of the key order, so a listing that ignored it
    // would be noticed. C and D belong to the set but not to the order, Gone is a link without a
    // service, and E belongs to S2, which is not current.
    return Dictionary{
        {"CurrentSet", Value("/Sets/S1")},
        {"NetworkServices",
         Value(Dictionary{
             {"A", service("Wi-Fi", {{"HTTPEnable", Value(1)}, {"HTTPProxy", Value("h")}})},
             {"B", service("Ethernet", {{"ExceptionsList", Value(Array{Value("*.local")})}})},
             {"C", service("Off", {{"HTTPEnable", Value(1)}}, true)},
             {"D", service("VPN", {{"__INACTIVE__", Value(1)}, {"SOCKSEnable", Value(1)}})},
             {"E", service("Elsewhere", {})}})},
        {"Sets",
         Value(Dictionary{
             {"S1", Value(Dictionary{
                        {"UserDefinedName", Value("Automatic")},
                        {"Network",
                         Value(Dictionary{
                             {"Service", Value(Dictionary{{"A", link("A")},
                                                          {"B", link("B")},
                                                          {"C", link("C")},
                                                          {"D", link("D")},
                                                          {"Gone", link("Gone")}})},
                             {"Global",
                              Value(Dictionary{
                                  {"IPv4", Value(Dictionary{
                                               {"ServiceOrder",
                                                Value(Array{Value("B"), Value("A")})}})}})}})}})},
             {"S2", Value(Dictionary{
                        {"Network", Value(Dictionary{
                                        {"Service", Value(Dictionary{{"E", link("E")}})}})}})}})}};
}

class LinuxPreferencesStoreTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the bodies may take root for
    // granted.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the state folder must be owned by uid 0";
        }
        write(samplePreferences());
    }
    void write(const Dictionary& root) {
        auto bytes = encodeBinaryPlist(Value(root));
        ASSERT_TRUE(bytes.has_value());
        ASSERT_TRUE(files.writeAtomically(prefsPath(), *bytes).has_value());
    }
    // Decodes the file anew on each call. The two stars undo two layers, the result of the read
    // and the optional content, so the file must exist and be readable.
    Dictionary stored() {
        auto bytes = files.read(prefsPath());
        auto decoded = decodePlist(**bytes);
        return *decoded->get<Dictionary>();
    }
    Dictionary proxiesOf(const Dictionary& root, const std::string& id) {
        return *root.at("NetworkServices")
                    .get<Dictionary>()
                    ->at(id)
                    .get<Dictionary>()
                    ->at("Proxies")
                    .get<Dictionary>();
    }
    std::filesystem::path prefsPath() const { return tmp / "preferences.plist"; }

    TempFolder tmp;
    PosixStateFiles files;
    // The path is built from tmp, which therefore has to be declared first. The short lock wait of
    // 50 ms keeps the test of a held lock quick.
    LinuxPreferencesStore store{tmp / "preferences.plist", std::chrono::milliseconds(50)};
};

TEST_F(LinuxPreferencesStoreTest, ListsServicesOfTheCurrentSetInServiceOrder) {
    auto session = store.create("t");
    ASSERT_TRUE(session->lock(true));
    session->synchronize();
    EXPECT_EQ(session->currentSet(), std::optional<std::string>("S1"));
    auto ids = session->setServices("S1");
    ASSERT_TRUE(ids.has_value());
    // B and A come from ServiceOrder, then the members it leaves out, C and D. Gone is dropped for
    // want of a service, while C is listed although disabled: callers find that out through
    // serviceEnabled.
    EXPECT_EQ(*ids, (std::vector<std::string>{"B", "A", "C", "D"}));
    EXPECT_FALSE(session->serviceEnabled("C"));
    EXPECT_TRUE(session->hasProxies("D"));
    EXPECT_FALSE(session->proxiesEnabled("D"));
    auto config = session->proxiesConfiguration("D");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->get<Dictionary>()->count("__INACTIVE__"), 0u);
}

TEST_F(LinuxPreferencesStoreTest, SwitchOverAndRestoreOnTheFile) {
    ProxyPreferences prefs(tmp / "state", store, files);
    ASSERT_TRUE(prefs.enable(pacURL).has_value());
    const Dictionary after = stored();
    for (const char* id : {"A", "B"}) {
        const auto p = proxiesOf(after, id);
        EXPECT_EQ(p.at(PACSettings::urlKey()), Value(pacURL)) << id;
        // Ethernet came with an ExceptionsList, so its absence is the work of enable; the
        // HTTPProxy of A, checked next, stays.
        EXPECT_EQ(p.count("ExceptionsList"), 0u);
    }
    EXPECT_EQ(proxiesOf(after, "A").at("HTTPProxy"), Value("h"));
    for (const char* id : {"C", "D", "E"}) {
        EXPECT_EQ(proxiesOf(after, id), proxiesOf(samplePreferences(), id)) << id;
    }
    auto snapshot = prefs.readSnapshot();
    ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
    ASSERT_EQ((*snapshot)->services.size(), 2u);
    // Only the two changed services are saved, in the order of the set, so B comes first.
    EXPECT_EQ((*snapshot)->services[0].id, "B");

    ASSERT_TRUE(prefs.restore().has_value());
    // Compares the whole decoded content, so the ExceptionsList that enable removed has to be back
    // as well.
    EXPECT_EQ(Value(stored()), Value(samplePreferences()));
    EXPECT_FALSE(std::filesystem::exists(prefs.journal()));
}

TEST_F(LinuxPreferencesStoreTest, HeldLockMakesAWaitingLockFailAfterItsBound) {
    auto first = store.create("a");
    ASSERT_TRUE(first->lock(true));
    auto second = store.create("b");
    // Both sessions live in this process, so the lock has to exclude other sessions and not just
    // other processes. This call gives up after the store's 50 ms.
    EXPECT_FALSE(second->lock(true));
    EXPECT_EQ(store.lastError(), SCStatus::kSCStatusPrefsBusy);
    first->unlock();
    EXPECT_TRUE(second->lock(false));
}

TEST_F(LinuxPreferencesStoreTest, UnreadablePreferencesAreNeverOverwritten) {
    const Bytes junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
    ASSERT_TRUE(files.writeAtomically(prefsPath(), junk).has_value());
    ProxyPreferences prefs(tmp / "state", store, files);
    auto r = prefs.enable(pacURL);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().errorDescription, "Не удалось прочитать сетевые службы macOS");
    auto session = store.create("t");
    ASSERT_TRUE(session->lock(true));
    session->synchronize();
    // Locking works although the content is unreadable; it is the commit that refuses, which
    // leaves the junk in place.
    EXPECT_FALSE(session->commitChanges());
    EXPECT_EQ(*files.read(prefsPath()), std::optional<Bytes>(junk));
}

// The process is killed at each write step of a switch-over and of a restore in turn; the next
// start restores, and the preferences file is the original byte for byte, odd values and all.
TEST_F(LinuxPreferencesStoreTest, KilledAtEveryWriteStepTheNextStartRestoresTheOriginal) {
    if (!testing::havePython()) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    for (const bool xml : {false, true}) {
        const std::string flag = xml ? "True" : "False";
        ASSERT_EQ(testing::python(testing::oddValuesPython + "dump(preferences(" + flag +
                                      "), sys.argv[1] + '/preferences.plist', " + flag + ")\n",
                                  tmp.path()),
                  0);
        const Bytes original = **files.read(prefsPath());
        for (const bool inRestore : {false, true}) {
            bool finished = false;
            // k is the write step at which the child dies. A child that runs out of steps exits by
            // itself and ends the loop: with 5 steps, k = 0 to 4 are killed and k = 5 finishes. If
            // 64 rounds are too few, the check after the loop fails.
            for (int k = 0; k < 64 && !finished; ++k) {
                SCOPED_TRACE(std::string(xml ? "XML " : "binary ") +
                             (inRestore ? "restore" : "enable") + " step " + std::to_string(k));
                const pid_t pid = ::fork();
                if (pid == 0) {
                    int steps = 0;
                    // For a restore, the steps of the enable before it must not count, so counting
                    // is switched on later.
                    bool counting = !inRestore;
                    const WriteStepHook hook = [&](WriteStep, const std::filesystem::path&) {
                        // The step is counted after the comparison, so k = 0 dies at the first
                        // one. Returning 0 lets the step go ahead.
                        if (counting && steps++ == k) {
                            ::kill(::getpid(), SIGKILL);
                        }
                        return 0;
                    };
                    // Journal and preferences share the hook and with it one counter, so the kills
                    // fall on the writes of both in the order they happen.
                    PosixStateFiles journalFiles(hook);
                    LinuxPreferencesStore killable(prefsPath(), std::chrono::seconds(5), hook);
                    ProxyPreferences prefs(tmp / "state", killable, journalFiles);
                    // The child leaves through _exit so that it does not go on into the fixture's
                    // teardown, which belongs to the parent. Codes 2 and 3 tell a failed enable
                    // from a failed restore.
                    if (!prefs.enable(pacURL)) {
                        ::_exit(2);
                    }
                    counting = true;
                    ::_exit(inRestore && !prefs.restore() ? 3 : 0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                finished = WIFEXITED(status);
                ASSERT_TRUE(finished ? WEXITSTATUS(status) == 0
                                     : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
                // New objects stand for the next start, as they know only what is on disk. Once
                // restored, the file is the original again, so the next k starts from the same
                // state.
                LinuxPreferencesStore nextStore(prefsPath(), std::chrono::seconds(5));
                ProxyPreferences next(tmp / "state", nextStore, files);
                ASSERT_TRUE(next.restore().has_value());
                EXPECT_TRUE(**files.read(prefsPath()) == original) << "restored file differs";
                EXPECT_FALSE(std::filesystem::exists(next.journal()));
                // The iterator does not descend, so this covers leftovers beside the preferences
                // file and not those in the state folder below.
                for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
                    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
                }
            }
            EXPECT_TRUE(finished) << "every step was reached";
        }
    }
}

}  // namespace
}  // namespace tobiri
