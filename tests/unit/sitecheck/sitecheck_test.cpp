// The site check against local HTTPS sites with a test authority: one answering, one
// redirecting, one too slow, one refusing, one with a certificate nobody trusts.
#include "sitecheck/sitecheck.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "sandbox.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vantu::sitecheck {
namespace {

using namespace std::chrono_literals;

// Prepares the certificates once for the whole test program. It creates a temporary directory, has
// a test authority and certificates made for the checked hosts, and points OpenSSL's default trust
// lookup at that authority through the environment. This has to happen before any test runs a
// check.
class PKIEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/vantu-sitecheck-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::vector<std::string> names(hosts.begin(), hosts.end());
        pki = testing::makeTestPKI(dir, names);
        ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
        ::setenv("SSL_CERT_DIR", (dir + "/none").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Static, so that the fixture can read the certificates without holding a pointer to the
    // registered environment.
    static inline std::string dir;
    static inline testing::TestPKI pki;
};

// Registered during static initialisation, which is before the tests run as GoogleTest requires.
// GoogleTest takes ownership and deletes the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PKIEnvironment);

// One call of the report function, with the kind copied into a string of its own.
struct Reported {
    std::string host;
    std::int64_t ms;
    std::string kind;
};

// What the current test's coroutines use and learn.
struct Shared {
    std::map<std::string, unsigned short> ports;  // "host:port" -> local port
    std::vector<std::string> dialled;
    std::vector<Reported> reported;
    // Makes hold fail after its wait, as if the hold could not be obtained.
    bool holdFails = false;
    int holds = 0;
    // Counts the calls of the Release that hold hands out, so comparing it with holds shows
    // whether a hold was given back.
    int releases = 0;
    asio::awaitable<void> (*during)(asiox::Context) = nullptr;
};
Shared shared;

// Stands in for the real dialer: it notes the address the check asked for, then connects to the
// local port mapped to it, or to port 1 when there is no mapping. The strings are taken by value
// because the coroutine keeps using them after the caller's references may be gone.
asio::awaitable<transport::ConnResult> dialLocal(asiox::Context ctx, std::string network,
                                                 std::string address) {
    shared.dialled.push_back(address);
    const auto it = shared.ports.find(address);
    const unsigned short port = it == shared.ports.end() ? 1 : it->second;
    co_return co_await transport::dialTCP(ctx, network, "127.0.0.1:" + std::to_string(port), 5s);
}

asio::awaitable<boost::system::result<Release>> hold(asiox::Context ctx) {
    ++shared.holds;
    // The short wait gives a test time to cancel while the hold is still being obtained. A
    // cancelled or failed hold returns an error and no Release, so nothing is left to give back.
    co_await asiox::sleepFor(ctx, 10ms);
    if (shared.holdFails || ctx.isDone()) {
        co_return asiox::Error::deadlineExceeded;
    }
    co_return Release([] { ++shared.releases; });
}

asio::awaitable<void> check(asiox::Context ctx, asiox::Clock::duration deadline) {
    HoldFunc h = [](const asiox::Context& c) { return hold(c); };
    Dial d = [](const asiox::Context& c, const std::string& n, const std::string& a) {
        return dialLocal(c, n, a);
    };
    ReportFunc report = [](const std::string& host, std::int64_t ms, std::string_view kind) {
        shared.reported.push_back({host, ms, std::string(kind)});
    };
    co_await Run(std::move(ctx), std::move(h), std::move(d), std::move(report), deadline);
}

asio::awaitable<void> checkFor(asiox::Clock::duration deadline) {
    const auto ex = co_await asio::this_coro::executor;
    co_await check(asiox::Context::background(ex), deadline);
}

// Waits on a background context of its own, so the timer does not depend on the context it is
// going to cancel. The cancel has to reach the check through a copy of ctx, since both coroutines
// take it by value.
asio::awaitable<void> cancelAfter(asiox::Context ctx, asiox::Clock::duration after) {
    co_await asiox::sleepFor(asiox::Context::background(ctx.executor()), after);
    ctx.cancel();
}

asio::awaitable<void> checkCancelledAfter(asiox::Clock::duration after) {
    const auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex);
    // Spawned before the check is awaited, so that the timer runs alongside it.
    asio::co_spawn(ex, cancelAfter(ctx, after), asiox::Rethrow());
    co_await check(ctx, 5s);
}

class SiteCheck : public ::testing::Test {
protected:
    // The coroutines share one global, so each test must start from an empty one or it would see
    // the previous test's reports.
    void SetUp() override { shared = Shared{}; }

    // Starts a local web service with the given extra flags. Port 0 lets the system choose a free
    // port, which the caller reads from the result; stranger selects the certificate pair that the
    // test authority did not sign.
    testing::WebService site(std::vector<std::string> flags, bool stranger = false) {
        const auto& p = PKIEnvironment::pki;
        flags.insert(flags.end(),
                     {"-listen", "127.0.0.1:0", "-cert", stranger ? p.strangerCertFile : p.certFile,
                      "-key", stranger ? p.strangerKeyFile : p.keyFile});
        return testing::startWebService(flags);
    }

    // A port that refuses: bound once, closed again.
    static unsigned short refusingPort() {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        return a.local_endpoint().port();
    }

    // Returns the kind of the first report for a host. The fallback matches no real kind, so a
    // missing report fails a comparison visibly.
    std::string kindOf(const std::string& host) const {
        for (const auto& r : shared.reported) {
            if (r.host == host) {
                return r.kind;
            }
        }
        return "<none>";
    }
};

TEST_F(SiteCheck, ReportsEachSiteOnceAsItsAnswerArrives) {
    auto answering = site({});
    auto redirecting = site({"-site-status", "302"});
    auto failing = site({"-site-status", "500"});
    auto slow = site({"-delay-ms", "4000"});
    shared.ports = {{"www.instagram.com:443", answering.port},
                    {"www.youtube.com:443", slow.port},
                    {"www.facebook.com:443", refusingPort()},
                    {"web.telegram.org:443", redirecting.port},
                    {"x.com:443", failing.port}};
    // The slow site answers after 4 s but the deadline is 1.5 s, so finishing within 3 s shows
    // that the check gave up on it and did not wait for the answer.
    const auto started = std::chrono::steady_clock::now();
    testing::runCoro([] { return checkFor(1500ms); }, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    ASSERT_EQ(shared.reported.size(), 5u);
    EXPECT_EQ(kindOf("www.instagram.com"), "answered");
    EXPECT_EQ(kindOf("web.telegram.org"), "answered") << "a redirect is an answer";
    EXPECT_EQ(kindOf("x.com"), "answered") << "a 500 is an answer";
    EXPECT_EQ(kindOf("www.facebook.com"), "error");
    EXPECT_EQ(kindOf("www.youtube.com"), "timeout");
    // The slow site comes last, with 0 ms like every result that is not an answer.
    EXPECT_EQ(shared.reported.back().host, "www.youtube.com");
    for (const auto& r : shared.reported) {
        if (r.kind != "answered") {
            EXPECT_EQ(r.ms, 0) << r.host;
        } else {
            EXPECT_LT(r.ms, 1500) << r.host;
        }
    }
    // One hold covers all five sites and is released once, not once per site.
    EXPECT_EQ(shared.holds, 1);
    EXPECT_EQ(shared.releases, 1);
    EXPECT_EQ(shared.dialled.size(), 5u);
}

TEST_F(SiteCheck, UntrustedCertificateIsAnError) {
    auto stranger = site({}, true);
    for (const auto host : hosts) {
        // All hosts lead to the same untrusted service. It answers promptly, so with 3 s allowed
        // the expected kind is an error and not a timeout.
        shared.ports[std::string(host) + ":443"] = stranger.port;
    }
    testing::runCoro([] { return checkFor(3s); }, 10s);
    ASSERT_EQ(shared.reported.size(), 5u);
    for (const auto& r : shared.reported) {
        EXPECT_EQ(r.kind, "error") << r.host;
    }
}

TEST_F(SiteCheck, FailedHoldReportsEverySiteAsAnErrorInListOrder) {
    shared.holdFails = true;
    testing::runCoro([] { return checkFor(1s); });
    ASSERT_EQ(shared.reported.size(), hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(shared.reported[i].host, hosts[i]);
        EXPECT_EQ(shared.reported[i].ms, 0);
        EXPECT_EQ(shared.reported[i].kind, "error");
    }
    // Without a hold no site is dialled, and as no Release was handed out there is none to call.
    EXPECT_TRUE(shared.dialled.empty());
    EXPECT_EQ(shared.releases, 0);
}

TEST_F(SiteCheck, CancelledCallerGetsNoMoreResults) {
    // Cancelled while holding: nothing at all.
    testing::runCoro([] { return checkCancelledAfter(1ms); });
    EXPECT_TRUE(shared.reported.empty());
    EXPECT_EQ(shared.releases, 0);

    // Cancelled while the sites are asked: the quick answer counts, the rest do not.
    shared = Shared{};
    auto answering = site({});
    auto slow = site({"-delay-ms", "4000"});
    for (const auto host : hosts) {
        shared.ports[std::string(host) + ":443"] = slow.port;
    }
    shared.ports["x.com:443"] = answering.port;
    const auto started = std::chrono::steady_clock::now();
    // 800 ms leaves time for the quick answer from x.com but ends well before the other four sites
    // answer at 4 s.
    testing::runCoro([] { return checkCancelledAfter(800ms); }, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(shared.reported.size(), 1u);
    EXPECT_EQ(shared.reported[0].host, "x.com");
    EXPECT_EQ(shared.releases, 1) << "the hold is given back";
}

struct Opened {
    int calls = 0;
    proto::Addr addr;
};
Opened opened;

// Records the address it is asked to open and always fails with closed. That error coming out of
// the dialer shows that it reached this function and passed the failure on.
asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> recordOpen(
    asiox::Context, proto::Addr addr) {
    ++opened.calls;
    opened.addr = std::move(addr);
    co_return asiox::Error::closed;
}

// Dials one address through TunnelDial and leaves the outcome in *err, which must stay valid until
// the coroutine ends.
asio::awaitable<void> tunnelDial(std::string address, error_code* err) {
    const auto ex = co_await asio::this_coro::executor;
    const Dial dial = TunnelDial(
        [](const asiox::Context& ctx, proto::Addr a) { return recordOpen(ctx, std::move(a)); });
    auto r = co_await dial(asiox::Context::background(ex), "tcp", address);
    *err = r ? error_code{} : r.error();
}

TEST(TunnelDial, OpensADomainStreamForHostAndPort) {
    // Ports 0 and 65535 are the accepted limits, and the brackets round an IPv6 address are
    // dropped from the host. A port that is too large, not a number, empty or absent must fail
    // before any stream is opened.
    const struct {
        const char* address;
        bool opens;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"www.youtube.com:443", true, "www.youtube.com", 443},
        {"127.0.0.1:80", true, "127.0.0.1", 80},  // an address is still a name here
        {"[::1]:8443", true, "::1", 8443},
        {"site.test:0", true, "site.test", 0},
        {"site.test:65535", true, "site.test", 65535},
        {"site.test:65536", false, "", 0},
        {"site.test:https", false, "", 0},
        {"site.test:", false, "", 0},
        {"site.test", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        opened = Opened{};
        error_code err;
        testing::runCoro([&] { return tunnelDial(c.address, &err); });
        EXPECT_EQ(opened.calls, c.opens ? 1 : 0);
        if (c.opens) {
            EXPECT_EQ(err, asiox::Error::closed);
            EXPECT_EQ(opened.addr.Type, proto::AddrDomain);
            EXPECT_EQ(opened.addr.Host, c.host);
            EXPECT_EQ(opened.addr.Port, c.port);
        } else {
            // Any error will do here; the zero call count above shows that it did not come from
            // recordOpen.
            EXPECT_TRUE(err);
        }
    }
}

}  // namespace
}  // namespace vantu::sitecheck
