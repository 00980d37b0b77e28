/*
 * Runs the state-file layer, the preferences store and the proxy switch-over against real files in
 * a fresh temporary folder. One test shows which files a read refuses. The others need root and
 * use a fixture whose single hook sees the write steps of both the store and the journal, so a
 * test can fail a chosen step. They call enable and then restore, and check what is left on disk.
 */
#include "state_files.hpp"

#include "bounded_child.hpp"
#include "fake_platform.hpp"
#include "linux_preferences_store.hpp"
#include "pac_settings.hpp"
#include "plist_codec.hpp"
#include "proxy_preferences.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tobiri {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

const std::string pacURL = "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";

// The reads go through testing::bounded because opening a fifo without a writer, or reading an
// endless device, could otherwise hang the test.
TEST(StateFiles, OnlyBoundedRegularFilesAreRead) {
    TempFolder tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero");
    {
        // ftruncate gives the file a length of 3 GiB without writing data, so a regular file has
        // to be refused for its size.
        const int fd = ::open((tmp / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
        ::close(fd);
    }
    for (const char* name : {"fifo", "zero", "sparse"}) {
        EXPECT_EQ(testing::bounded([&] { return !PosixStateFiles().read(tmp / name); }),
                  std::optional<bool>(true))
            << name;
    }
    PosixStateFiles files;
    // A missing file is a success that holds nullopt, not an error.
    EXPECT_EQ(files.read(tmp / "missing").value(), std::nullopt);
}

// A root-owned state folder and preferences file beside it, with a store and a journal whose
// write steps go through `hook`.
class WriteSteps : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the state folder must be owned by uid 0";
        }
        const Dictionary prefs{
            {"CurrentSet", Value("/Sets/S")},
            {"NetworkServices",
             Value(Dictionary{
                 {"A",
                  Value(Dictionary{{"UserDefinedName", Value("Wi-Fi")},
                                   {"Proxies", Value(Dictionary{{"HTTPEnable", Value(1)}})}})}})},
            {"Sets",
             Value(Dictionary{
                 {"S", Value(Dictionary{
                           {"Network", Value(Dictionary{
                                           {"Service", Value(Dictionary{
                                                           {"A", Value(Dictionary{})}})}})}})}})}};
        original = *encodeBinaryPlist(Value(prefs));
        ASSERT_TRUE(PosixStateFiles().writeAtomically(prefsPath, original));
    }
    // Unwraps twice, for the read's success and the file's presence, so prefsPath must exist.
    Bytes stored() { return **PosixStateFiles().read(prefsPath); }

    // tmp stays ahead of prefsPath and state, which are built from it: members are initialised in
    // order of declaration.
    TempFolder tmp;
    fs::path prefsPath = tmp / "preferences.plist";
    fs::path state = tmp / "state";
    Bytes original;
    WriteStepHook hook;
    // The lambda looks hook up at each step, so a test can set or clear it after construction; an
    // empty hook gives 0 and the step goes on.
    PosixStateFiles files{[this](WriteStep s, const fs::path& p) { return hook ? hook(s, p) : 0; }};
    LinuxPreferencesStore store{
        prefsPath, std::chrono::milliseconds(50),
        [this](WriteStep s, const fs::path& p) { return hook ? hook(s, p) : 0; }};
};

// A folder that cannot be synced may lose the new name in a crash: the switch-over must not
// go on as if its journal or its settings were safe.
TEST_F(WriteSteps, FailedFolderSyncFailsTheStep) {
    for (const char* which : {"proxy-backup.plist", "preferences.plist"}) {
        SCOPED_TRACE(which);
        // Only the folder sync for the named file gives EIO, so the first round fails at the
        // journal and the second at the preferences file.
        hook = [&](WriteStep s, const fs::path& p) {
            return s == WriteStep::SyncFolder && p.filename() == which ? EIO : 0;
        };
        ProxyPreferences prefs(state, store, files);
        auto r = prefs.enable(pacURL);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().errorDescription.find(which == std::string("preferences.plist")
                                                      ? "Не удалось применить сетевые настройки"
                                                      : "Input/output error"),
                  std::string::npos)
            << r.error().errorDescription;
        // Cleared before restore, whose own writes could otherwise meet the same EIO.
        hook = nullptr;
        ASSERT_TRUE(prefs.restore().has_value());
        EXPECT_TRUE(stored() == original);
        EXPECT_FALSE(fs::exists(prefs.journal()));
    }
}

TEST_F(WriteSteps, TemporaryFilesLeftByACrashAreRemoved) {
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    const fs::path leftovers[] = {state / ".proxy-backup.plist.1234.tmp",
                                  tmp / ".preferences.plist.5678.tmp"};
    for (const auto& p : leftovers) {
        std::ofstream(p) << "half written";
    }
    // Shares the folder and the .tmp ending with a leftover but not a target's name, so cleaning
    // up by suffix alone would fail here.
    const fs::path unrelated = state / ".other.tmp";
    std::ofstream(unrelated) << "not ours";
    ProxyPreferences prefs(state, store, files);
    ASSERT_TRUE(prefs.enable(pacURL).has_value());
    ASSERT_TRUE(prefs.restore().has_value());
    for (const auto& p : leftovers) {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    EXPECT_TRUE(fs::exists(unrelated));
}

}  // namespace
}  // namespace tobiri
