/*
 * Runs the switch-over and its undoing against a fake preferences store and real files that can be
 * made to fail. enable() records the former settings of the services it changes in a journal
 * inside the state folder, and restore() uses that journal and then removes it. While a journal
 * exists, another enable is refused. A folder lock admits one holder at a time, and a fresh
 * ProxyPreferences over the same store plays the part of a restarted process. The central rule is
 * that the settings are either the old ones or a journal is there to bring them back.
 */
#include "proxy_preferences.hpp"

#include "fake_platform.hpp"
#include "pac_settings.hpp"
#include "plist_codec.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tobiri {
namespace {

using namespace ProxyKeys;
using testing::Crash;
using testing::FakeNetwork;
using testing::FakePreferencesStore;
using testing::FakeService;
using testing::FaultPlan;
using testing::FaultyFiles;
using testing::Step;
using testing::TempFolder;

const std::string pacURL = "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";

// Only wifi and eth qualify for a switch-over. The others each miss one condition: the service is
// disabled, its proxies protocol is disabled, or it has no such protocol. Wi-Fi carries settings
// worth restoring, while Ethernet starts empty and so must end empty.
FakeNetwork sampleNetwork() {
    FakeNetwork net;
    net.add("wifi",
            {"Wi-Fi", true, true, true,
             Value(Dictionary{{kSCPropNetProxiesHTTPEnable, Value(1)},
                              {"HTTPProxy", Value("10.0.0.1")},
                              {"HTTPPort", Value(8080)},
                              {kSCPropNetProxiesExceptionsList, Value(Array{Value("*.lan")})}})});
    net.add("eth", {"Ethernet", true, true, true, Value(Dictionary{})});
    net.add("off", {"Disabled", false, true, true, Value(Dictionary{{"HTTPEnable", Value(1)}})});
    net.add("offproxies", {"VPN", true, true, false, Value(Dictionary{})});
    net.add("noproxies", {"Bridge", true, false, false, Value(Dictionary{})});
    return net;
}

// The state folder must belong to root, so these tests need root, as the helper does.
class ProxyPreferencesTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so no case goes on without a
    // filled store.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the state folder must be owned by uid 0";
        }
        store.committed = sampleNetwork();
    }

    std::filesystem::path state() const { return tmp / "db" / "app.tobiri.desktop"; }
    // Each call gives a new holder of the folder lock over the same store and files. The previous
    // holder must be gone before the new one can work on the folder.
    std::unique_ptr<ProxyPreferences> open() {
        return std::make_unique<ProxyPreferences>(state(), store, files);
    }
    // Reads what was committed to the store, not what a session may still be preparing.
    const Value& proxiesOf(const std::string& id) {
        return store.committed.services.at(id).proxies;
    }

    TempFolder tmp;
    FakePreferencesStore store;
    FaultyFiles files;
};

TEST_F(ProxyPreferencesTest, EnableSwitchesEnabledServicesAndJournalsThem) {
    auto prefs = open();
    ASSERT_TRUE(prefs->enable(pacURL).has_value());
    const Value* url =
        find(*proxiesOf("wifi").get<Dictionary>(), kSCPropNetProxiesProxyAutoConfigURLString);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(*url, Value(pacURL));
    EXPECT_EQ(*find(*proxiesOf("wifi").get<Dictionary>(), "HTTPProxy"), Value("10.0.0.1"));
    // Disabled services and disabled or missing proxies protocols are not touched.
    const FakeNetwork before = sampleNetwork();
    for (const char* id : {"off", "offproxies", "noproxies"}) {
        EXPECT_EQ(store.committed.services.at(id), before.services.at(id)) << id;
    }
    auto snapshot = prefs->readSnapshot();
    ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
    EXPECT_EQ((*snapshot)->url, pacURL);
    // Exactly the two switched services are recorded; an entry for an untouched one would let a
    // later restore write to it.
    ASSERT_EQ((*snapshot)->services.size(), 2u);
    EXPECT_EQ((*snapshot)->services[0].id, "wifi");
    EXPECT_EQ((*snapshot)->services[1].id, "eth");
    EXPECT_FALSE(store.locked);

    // Enabling again while the journal is there is refused.
    auto again = prefs->enable(pacURL);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().errorDescription, "Сначала восстанови прежние настройки прокси");

    ASSERT_TRUE(prefs->restore().has_value());
    // The comparison covers the whole network, so leftovers such as an extra key in the empty
    // Ethernet dictionary would show.
    EXPECT_EQ(store.committed, sampleNetwork());
    EXPECT_FALSE(std::filesystem::exists(prefs->journal()));
}

TEST_F(ProxyPreferencesTest, RestoreWithoutJournalTouchesNothing) {
    auto prefs = open();
    ASSERT_TRUE(prefs->restore().has_value());
    // The absent journal is noticed before the system preferences are locked, so an idle restore
    // does not get in the way of other programs.
    EXPECT_EQ(store.lockCount, 0);
    EXPECT_EQ(store.committed, sampleNetwork());
}

TEST_F(ProxyPreferencesTest, RestoreSkipsDeletedServicesAndServicesTheUserChanged) {
    store.committed.add("third", {"Thunderbolt", true, true, true, Value(Dictionary{})});
    auto prefs = open();
    ASSERT_TRUE(prefs->enable(pacURL).has_value());
    // A service deleted after the switch-over must not be created again by the restore.
    store.committed.services.erase("eth");
    auto& third = *store.committed.services.at("third").proxies.get<Dictionary>();
    // Another address means that the user has taken this service over, so its whole dictionary has
    // to stay as it is, the zeroed switches included.
    third[kSCPropNetProxiesProxyAutoConfigURLString] = Value("http://elsewhere/x.pac");
    const Value thirdAfterUser = store.committed.services.at("third").proxies;

    ASSERT_TRUE(prefs->restore().has_value());
    EXPECT_EQ(store.committed.services.count("eth"), 0u);
    EXPECT_EQ(store.committed.services.at("third").proxies, thirdAfterUser);
    // One deleted and one changed service do not stop the remaining one from being restored, and
    // the journal is removed although not every entry was applied.
    EXPECT_EQ(store.committed.services.at("wifi"), sampleNetwork().services.at("wifi"));
    EXPECT_FALSE(std::filesystem::exists(prefs->journal()));
}

TEST_F(ProxyPreferencesTest, EnableFailuresLeaveSettingsAndNamedTexts) {
    struct Case {
        const char* name;
        std::function<void(FakePreferencesStore&)> setup;
        std::string text;
    };
    const Case cases[] = {
        {"no session", [](auto& s) { s.failCreate = true; },
         "Не удалось открыть сетевые настройки (macOS 1001)"},
        {"lock fails", [](auto& s) { s.failLock = true; },
         "Не удалось открыть сетевые настройки (macOS 3002)"},
        {"no current set", [](auto& s) { s.committed.currentSet.reset(); },
         "Не удалось прочитать сетевые службы macOS"},
        {"services unreadable", [](auto& s) { s.committed.servicesReadable = false; },
         "Не удалось прочитать сетевые службы macOS"},
        {"all disabled",
         [](auto& s) {
             for (auto& [id, svc] : s.committed.services) {
                 svc.enabled = false;
             }
         },
         "Включи сетевую службу в настройках macOS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store drops the faults that the previous case had set.
        store = FakePreferencesStore{};
        store.committed = sampleNetwork();
        c.setup(store);
        // Taken after setup, so the comparison allows for what the case itself changed, such as
        // all services being disabled.
        const FakeNetwork before = store.committed;
        auto prefs = open();
        auto r = prefs->enable(pacURL);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().errorDescription, c.text);
        EXPECT_EQ(store.committed, before);
        // No journal may remain after these early failures, as it would block the next enable.
        EXPECT_FALSE(std::filesystem::exists(prefs->journal()));
        EXPECT_FALSE(store.locked);
    }
}

// Every write step of enable and of restore, failed or interrupted in turn, leaves either the
// old settings or a journal the next restore completes.
TEST_F(ProxyPreferencesTest, EveryInterruptedStepIsRecoveredByTheNextRestore) {
    const std::string expectedTexts[] = {"Не удалось настроить PAC (macOS 1001)",
                                         "The file couldn't be saved: injected",
                                         "Не удалось применить сетевые настройки (macOS 1001)",
                                         "Не удалось восстановить сетевые настройки (macOS 1001)",
                                         "The file couldn't be removed: injected"};
    // Four combinations are run: an error returned or a simulated crash, during enable or during
    // restore. For each, k moves the fault one write step further until the operation gets through
    // untouched. With three steps, k = 0, 1 and 2 would hit them and k = 3 would finish.
    for (bool crash : {false, true}) {
        for (bool inRestore : {false, true}) {
            for (int k = 0; k < 16; ++k) {
                SCOPED_TRACE((crash ? "crash" : "fail") +
                             std::string(inRestore ? " restore " : " enable ") + std::to_string(k));
                // Every round starts without a journal and with the sample settings, so the
                // outcome depends only on the step that fails.
                std::filesystem::remove_all(state());
                store = FakePreferencesStore{};
                store.committed = sampleNetwork();
                FaultPlan plan;
                plan.failAt = k;
                plan.crash = crash;
                bool finished = false;
                {
                    // The inner scope destroys this object, and with it the folder lock, before
                    // the recovering one is opened below.
                    auto prefs = open();
                    if (inRestore) {
                        // Runs before the plan is attached, so only the steps of restore are
                        // counted and failed.
                        ASSERT_TRUE(prefs->enable(pacURL).has_value());
                    }
                    // The store and the files share one plan, so their write steps are numbered in
                    // a single sequence.
                    store.plan = files.plan = &plan;
                    // A returned error must carry one of the known texts. A crash arrives as an
                    // exception instead, leaves finished false and skips whatever the operation
                    // would still have done.
                    try {
                        auto r = inRestore ? prefs->restore() : prefs->enable(pacURL);
                        finished = r.has_value();
                        if (!finished) {
                            EXPECT_NE(std::find(std::begin(expectedTexts), std::end(expectedTexts),
                                                r.error().errorDescription),
                                      std::end(expectedTexts))
                                << r.error().errorDescription;
                        }
                    } catch (const Crash&) {
                    }
                    // The plan is detached so that the recovery below runs without faults.
                    store.plan = files.plan = nullptr;
                }
                const bool journal = std::filesystem::exists(state() / "proxy-backup.plist");
                // The invariant under test: changed settings without a journal could not be undone
                // by anyone.
                EXPECT_TRUE(store.committed == sampleNetwork() || journal);
                // A new process restores everything.
                auto next = open();
                ASSERT_TRUE(next->restore().has_value());
                EXPECT_EQ(store.committed, sampleNetwork());
                EXPECT_FALSE(std::filesystem::exists(next->journal()));
                if (finished) {
                    // The operation succeeded, so the planned fault was never reached. A count
                    // equal to k shows that steps 0 to k-1 were all hit in earlier rounds and none
                    // was left out.
                    EXPECT_EQ(plan.count, k) << "every step was tried";
                    break;
                }
            }
        }
    }
}

TEST_F(ProxyPreferencesTest, PrepareRefusesUnsafeFoldersAndSecondUsers) {
    auto prefs = open();
    ASSERT_TRUE(prefs->prepare().has_value());
    struct stat st {};
    // Nothing in the test creates this folder beforehand, so prepare() made it. lstat would report
    // a link itself rather than its target.
    ASSERT_EQ(::lstat(state().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const int fd = prefs->lock();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(prefs->prepare().has_value());
    EXPECT_EQ(prefs->lock(), fd) << "prepare twice keeps the same lock";

    // Both holders live in one process, so the lock has to conflict there too; POSIX record locks
    // taken with fcntl would not.
    ProxyPreferences second(state(), store, files);
    auto refused = second.prepare();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().errorDescription, "tobiri уже запущен");
    // A refused prepare must not keep a descriptor.
    EXPECT_EQ(second.lock(), -1);
    prefs.reset();
    EXPECT_TRUE(second.prepare().has_value()) << "the lock goes with its holder";
}

TEST_F(ProxyPreferencesTest, UnsafeStateFolders) {
    // All the locations below must be refused with this one text.
    const std::string unsafe = "Небезопасное расположение настроек помощника tobiri";
    struct Case {
        const char* name;
        std::function<std::filesystem::path()> make;
    };
    const Case cases[] = {
        {"mode 0755",
         [&] {
             // The mode is set in a separate step because the one given at creation depends on the
             // umask.
             auto p = tmp / "open";
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0755);
             return p;
         }},
        {"owned by another user",
         [&] {
             auto p = tmp / "other";
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // Mode 0700 is right here, so the owner is the only reason for refusal. Changing the
             // owner needs root, which SetUp has made sure of.
             EXPECT_EQ(::chown(p.c_str(), 1, 1), 0);
             return p;
         }},
        {"symbolic link to a safe folder",
         [&] {
             // The target has the right mode and owner and would pass by itself, so the refusal is
             // due to the link alone.
             auto target = tmp / "target";
             std::filesystem::create_directory(target);
             ::chmod(target.c_str(), 0700);
             auto link = tmp / "link";
             std::filesystem::create_directory_symlink(target, link);
             return link;
         }},
        {"a file",
         [&] {
             auto p = tmp / "file";
             ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyPreferences prefs(c.make(), store, files);
        // The folder is checked even by a restore that has no journal to read.
        auto r = prefs.restore();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().errorDescription, unsafe);
    }
}

TEST_F(ProxyPreferencesTest, BrokenJournalKeepsFailingUntilRemoved) {
    auto prefs = open();
    // Creates the state folder, without which the journal could not be written.
    ASSERT_TRUE(prefs->prepare().has_value());
    const Bytes junk{'j', 'u', 'n', 'k'};
    ASSERT_TRUE(files.writeAtomically(prefs->journal(), junk).has_value());
    // The second round shows that a failed restore neither deletes the unreadable journal nor
    // starts to treat it as absent.
    for (int i = 0; i < 2; ++i) {
        auto r = prefs->restore();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().errorDescription, plistReadCorruptText);
        EXPECT_TRUE(std::filesystem::exists(prefs->journal()));
    }
    // The text asks for a restore and does not mention corruption: the journal's existence is
    // enough to refuse, whatever it contains.
    auto enabled = prefs->enable(pacURL);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().errorDescription, "Сначала восстанови прежние настройки прокси");
    std::filesystem::remove(prefs->journal());
    EXPECT_TRUE(prefs->restore().has_value());
}

TEST_F(ProxyPreferencesTest, ConfigurationOfNonDictionaryIsEmpty) {
    // Both a value of the wrong type and an unknown service id read as an empty dictionary instead
    // of an error.
    store.committed.services.at("eth").proxies = Value("not a dictionary");
    auto session = store.create("t");
    EXPECT_TRUE(ProxyPreferences::configuration(*session, "eth").empty());
    EXPECT_TRUE(ProxyPreferences::configurationFor("gone", *session).empty());
    EXPECT_FALSE(ProxyPreferences::configurationFor("wifi", *session).empty());
}

}  // namespace
}  // namespace tobiri
