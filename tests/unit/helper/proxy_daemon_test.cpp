/*
 * Checks which PAC addresses are accepted and how the daemon shares one system proxy among client
 * sessions. Session calls put blocks on a serial queue that runs only when the test says so, which
 * lets a case fix the order of requests and disconnects exactly. The daemon then drives a fake
 * control whose counters and switched flag show what really happened. A reply of nullopt means
 * success and a text means failure. Before enabling, the daemon restores whatever an earlier run
 * may have left, so the restore counts include that extra call.
 */
#include "proxy_daemon.hpp"

#include "local_pac.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace tobiri {
namespace {

const std::string url = "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";
const std::string closedText = "Сеанс помощника закрыт";
const std::string rejected = "Помощник отклонил адрес PAC или запрос пользователя";
// Answer to an enable while any session owns the proxy, the asking one included. The next text
// answers a restore from a session that is not the owner.
const std::string busy = "Системный прокси уже использует другой сеанс tobiri";
const std::string other = "Системный прокси использует другой сеанс tobiri";

TEST(LocalPAC, Table) {
    const std::string name16 = "ABCDEFGHIJKLMNOP";
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {url, true},
        {"http://127.0.0.1:1024/" + name16 + ".pac", true},
        {"http://127.0.0.1:65535/" + std::string(64, 'Z') + ".pac", true},
        {"http://127.0.0.1:8080/234567ABCDEFGHIJ.pac", true},
        {"http://localhost:51234/" + name16 + ".pac", false},
        {"HTTP://127.0.0.1:51234/" + name16 + ".pac", false},
        {"https://127.0.0.1:51234/" + name16 + ".pac", false},
        {"http://127.0.0.1:80/" + name16 + ".pac", false},
        {"http://127.0.0.1:1023/" + name16 + ".pac", false},
        {"http://127.0.0.1:65536/" + name16 + ".pac", false},
        {"http://127.0.0.1/" + name16 + ".pac", false},
        {"http://127.0.0.1:/" + name16 + ".pac", false},
        {"http://127.0.0.1:51234/" + name16 + ".pac?x=1", false},
        {"http://127.0.0.1:51234/" + name16 + ".pac?", false},
        {"http://127.0.0.1:51234/" + name16 + ".pac#f", false},
        {"http://user@127.0.0.1:51234/" + name16 + ".pac", false},
        {"http://user:pw@127.0.0.1:51234/" + name16 + ".pac", false},
        {"http://@127.0.0.1:51234/" + name16 + ".pac", false},
        {"http://127.0.0.1:51234/" + std::string(15, 'A') + ".pac", false},
        {"http://127.0.0.1:51234/" + std::string(65, 'A') + ".pac", false},
        {"http://127.0.0.1:51234/ABCDEFGH/JKLMNOPQ.pac", false},
        {"http://127.0.0.1:51234/ABCDEFGHIJKLMNOp.pac", false},
        {"http://127.0.0.1:51234/ABCDEFGHIJKLMNO1.pac", false},
        {"http://127.0.0.1:51234/ABCDEFGHIJKLMNO8.pac", false},
        {"http://127.0.0.1:51234/%41BCDEFGHIJKLMNOP.pac", false},
        {"http://127.0.0.%31:51234/" + name16 + ".pac", false},
        {"http://127.0.0.1:51234/" + name16 + ".PAC", false},
        {"http://127.0.0.1:51234/" + name16, false},
        {"http://127.0.0.1:51234/" + std::string(64, 'A') + ".pac" + std::string(40, 'x'), false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localPAC(c.text), c.ok) << c.text;
    }
    // The limit of 64 applies to the name and not to the whole address: 23 characters up to the
    // slash, 64 for the name and 4 for ".pac" make 91, and the table accepts that address.
    EXPECT_GT(("http://127.0.0.1:65535/" + std::string(64, 'Z') + ".pac").size(), 64u);
}

// Holds blocks until runAll() is called, so a test can queue a request and a close in either order
// before anything runs.
struct ManualQueue final : SerialQueue {
    std::deque<std::function<void()>> blocks;
    void async(std::function<void()> block) override { blocks.push_back(std::move(block)); }
    void runAll() {
        // The bound stops a block that keeps queueing itself from hanging the test.
        for (int i = 0; i < 1000 && !blocks.empty(); ++i) {
            // The block leaves the queue before it runs, so it may append further blocks, which
            // this same loop then picks up.
            auto b = std::move(blocks.front());
            blocks.pop_front();
            b();
        }
    }
};

// Stands in for the system settings. Calls are counted even when they fail, but switched changes
// only on success, so it tells whether the proxy would still be in use.
struct FakeControl final : ProxyControl {
    int enables = 0;
    int restores = 0;
    std::optional<std::string> enableFailure;
    std::optional<std::string> restoreFailure;
    // The counter is raised before the comparison, so the first call is number 1 and the default 0
    // matches no call.
    int failRestoreNumber = 0;  // 1-based index of one restore call that fails
    bool switched = false;
    Result<void> enable(const std::string&) override {
        ++enables;
        if (enableFailure) {
            return fail(*enableFailure);
        }
        switched = true;
        return {};
    }
    Result<void> restore() override {
        ++restores;
        if (restores == failRestoreNumber) {
            return fail("clean-up failed");
        }
        if (restoreFailure) {
            return fail(*restoreFailure);
        }
        switched = false;
        return {};
    }
};

// Collects replies and checks each reply block runs exactly once.
struct Replies {
    std::vector<std::optional<std::string>> got;
    // Reserves a slot at once, so replies are found by the order of the requests even if they
    // arrive in another order. The returned block points back to this object, which must outlive
    // it.
    ClientSession::Reply next() {
        const std::size_t slot = got.size();
        // The placeholder tells a reply that never came from nullopt, which means success.
        got.emplace_back("<no reply>");
        // std::function may be copied; the shared flag makes all copies count as one reply.
        auto called = std::make_shared<bool>(false);
        return [this, slot, called](std::optional<std::string> text) {
            EXPECT_FALSE(*called) << "reply called twice";
            *called = true;
            got[slot] = std::move(text);
        };
    }
};

class ProxyDaemonTest : public ::testing::Test {
protected:
    // The user check looks at admins on every call, so a test can withdraw a user's rights while
    // the session is open.
    ProxyDaemon daemon{control, queue, [this](std::uint32_t uid) { return admins.count(uid) != 0; },
                       [this](const std::string& line) { log.push_back(line); }};
    std::shared_ptr<ClientSession> session(std::uint32_t uid = 501) {
        auto s = daemon.accept(uid);
        EXPECT_TRUE(s);
        return s;
    }
    // Runs the queue before returning, so the reply has arrived while the local Replies still
    // exists. Blocks queued earlier by the test run first.
    std::optional<std::string> enable(ClientSession& s, const std::string& u = url) {
        Replies r;
        s.enablePAC(u, r.next());
        queue.runAll();
        return r.got.at(0);
    }
    std::optional<std::string> restore(ClientSession& s) {
        Replies r;
        s.restorePAC(r.next());
        queue.runAll();
        return r.got.at(0);
    }

    FakeControl control;
    ManualQueue queue;
    std::set<std::uint32_t> admins{501, 502};
    std::vector<std::string> log;
};

TEST_F(ProxyDaemonTest, OneOwnerAtATime) {
    auto a = session();
    auto b = session(502);
    EXPECT_EQ(enable(*a), std::nullopt);
    EXPECT_EQ(daemon.owner(), a->id());
    EXPECT_EQ(control.restores, 1) << "restores any old journal before enabling";
    EXPECT_EQ(enable(*a), busy) << "even the owner must restore first";
    EXPECT_EQ(enable(*b), busy);
    EXPECT_EQ(restore(*b), other);
    EXPECT_EQ(control.enables, 1);
    EXPECT_TRUE(control.switched);
    EXPECT_EQ(restore(*a), std::nullopt);
    EXPECT_EQ(daemon.owner(), std::nullopt);
    // With no owner there is nobody to protect, so any session may restore and gets a success.
    EXPECT_EQ(restore(*b), std::nullopt) << "restore without an owner succeeds";
    EXPECT_EQ(enable(*b), std::nullopt);
    EXPECT_EQ(daemon.owner(), b->id());
}

TEST_F(ProxyDaemonTest, OwnersDisconnectRestoresAndFreesTheProxy) {
    auto a = session();
    auto b = session(502);
    ASSERT_EQ(enable(*a), std::nullopt);
    b->close();
    queue.runAll();
    EXPECT_TRUE(control.switched) << "a non-owner leaving changes nothing";
    a->close();
    a->close();
    queue.runAll();
    EXPECT_FALSE(control.switched);
    // One restore came before enabling and one from the owner's close. Neither the other session's
    // close nor the second close of the owner adds a third.
    EXPECT_EQ(control.restores, 2);
    EXPECT_EQ(daemon.owner(), std::nullopt);
    auto c = session();
    EXPECT_EQ(enable(*c), std::nullopt);
}

TEST_F(ProxyDaemonTest, RequestQueuedAfterTheCloseGetsClosedText) {
    auto a = session();
    Replies r;
    // The close comes first, so both later requests get the closed text and never reach the
    // control. The build number is still answered.
    a->close();
    a->enablePAC(url, r.next());
    a->restorePAC(r.next());
    std::string build;
    a->helperBuild([&](std::string b) { build = std::move(b); });
    queue.runAll();
    EXPECT_EQ(r.got[0], closedText);
    EXPECT_EQ(r.got[1], closedText);
    EXPECT_EQ(build, "13.16");
    EXPECT_EQ(control.enables, 0);
}

TEST_F(ProxyDaemonTest, RequestQueuedBeforeTheCloseStillRunsAndIsUndone) {
    auto a = session();
    Replies r;
    // This request was queued before the close, so it runs and reports success; the close that
    // follows finds its session as owner and undoes the switch.
    a->enablePAC(url, r.next());
    a->close();
    queue.runAll();
    EXPECT_EQ(r.got[0], std::nullopt);
    EXPECT_FALSE(control.switched);
    EXPECT_EQ(daemon.owner(), std::nullopt);
}

TEST_F(ProxyDaemonTest, RejectsBadURLsAndUsersWhoAreNoLongerConsoleAdmins) {
    EXPECT_EQ(daemon.accept(503), nullptr);
    auto a = session();
    EXPECT_EQ(enable(*a, "http://localhost:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac"), rejected);
    // The session was accepted while the user was an admin, so the refusal below shows that rights
    // are checked again for each request.
    admins.erase(501);
    EXPECT_EQ(enable(*a), rejected);
    // Rejection comes before any work: not even the restore that precedes an enable has run.
    EXPECT_EQ(control.enables + control.restores, 0);
    EXPECT_EQ(daemon.owner(), std::nullopt);
}

TEST_F(ProxyDaemonTest, FailedEnableIsCleanedUpAndReportsItsOwnText) {
    auto a = session();
    control.enableFailure = "Не удалось настроить PAC (macOS 1001)";
    EXPECT_EQ(enable(*a), "Не удалось настроить PAC (macOS 1001)");
    EXPECT_EQ(control.restores, 2) << "one before, one clean-up";
    EXPECT_EQ(daemon.owner(), std::nullopt);

    control.enableFailure.reset();
    control.restoreFailure = "tobiri уже запущен";
    EXPECT_EQ(enable(*a), "tobiri уже запущен");
    // The single enable is the one from the first half. When the restore beforehand fails, its
    // text is reported and enable is not called at all.
    EXPECT_EQ(control.enables, 1) << "no switch-over over an unrestored journal";
    EXPECT_EQ(daemon.owner(), std::nullopt);
}

TEST_F(ProxyDaemonTest, CleanUpFailureKeepsOwnershipUntilARestoreWorks) {
    auto a = session();
    auto b = session(502);
    control.enableFailure = "Не удалось применить сетевые настройки (macOS 1001)";
    // Restore number 1 runs before the enable and number 2 is the clean-up after it failed. The
    // client gets the enable's text, not the clean-up's, yet stays owner because the settings may
    // still be switched.
    control.failRestoreNumber = 2;
    ASSERT_EQ(enable(*a), "Не удалось применить сетевые настройки (macOS 1001)");
    EXPECT_EQ(daemon.owner(), a->id());
    control.enableFailure.reset();
    EXPECT_EQ(restore(*b), other);
    EXPECT_EQ(enable(*b), busy);
    // The third restore works and releases ownership, which is what lets the other session in.
    EXPECT_EQ(restore(*a), std::nullopt);
    EXPECT_EQ(enable(*b), std::nullopt);
}

TEST_F(ProxyDaemonTest, RecoveryAndDisconnectFailuresAreLogged) {
    auto a = session();
    ASSERT_EQ(enable(*a), std::nullopt);
    control.restoreFailure = "journal unreadable";
    daemon.recover();
    EXPECT_EQ(daemon.owner(), a->id()) << "a failed recovery keeps the owner";
    a->close();
    queue.runAll();
    EXPECT_EQ(daemon.owner(), std::nullopt) << "the owner is gone whatever restore said";
    // One line comes from recover() and one from the failed restore at the disconnect; no client
    // is left to be told by a reply.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "tobiri proxy recovery failed: journal unreadable");
    control.restoreFailure.reset();
    // The failed restores left the proxy switched without an owner, and a later recovery must
    // still be able to undo that.
    daemon.recover();
    EXPECT_FALSE(control.switched);
}

}  // namespace
}  // namespace tobiri
