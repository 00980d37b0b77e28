// The upstream against the in-process test server, with shortened timings: lazy start, users
// (streams, datagram associations, holds), dormancy, waking, retries with backoff, admission
// codes, closing.
#include "clientcore/upstream.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "asiox/wait.hpp"
#include "diag/memory_sink.hpp"
#include "mux/errors.hpp"
#include "proto/errors.hpp"
#include "support/run_coro.hpp"
#include "support/target_server.hpp"
#include "support/udp_echo.hpp"
#include "testserver/config.hpp"
#include "testserver/server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantu::clientcore {
namespace {

using namespace std::chrono_literals;
using asiox::use_nothrow;

// Shared by serverConfig and clientConfig, so both ends of each tunnel here hold the same key.
const std::vector<std::uint8_t> psk(32, 7);

testserver::Config serverConfig() {
    testserver::Config scfg;
    scfg.psk = psk;
    return scfg;
}

// With the default of two pairs, one start of the tunnel shows up as two accepted pairs on the
// server; the counts of 2 and 4 further down rest on this.
Config clientConfig(std::uint16_t port, int pairs = 2) {
    Config cfg;
    cfg.Server = "127.0.0.1:" + std::to_string(port);
    cfg.Mode = "none";
    cfg.PSK = psk;
    cfg.Pairs = pairs;
    return cfg;
}

// The retry delay doubles from 50 ms and stops growing at 200 ms, which gives 50, 100, 200, 200.
// The connect limit of 3 s is far above these delays, so an Open can outlast several failed
// attempts.
UpstreamTiming quick() {
    UpstreamTiming t;
    t.connectTimeout = 3s;
    t.firstRetry = 50ms;
    t.maxRetry = 200ms;
    return t;
}

proto::Addr target(std::uint16_t port) {
    proto::Addr a;
    a.Type = proto::AddrIPv4;
    a.IP = proto::IPBytes{127, 0, 0, 1};
    a.Port = port;
    return a;
}

// Waits (bounded) until `cond` holds, re-checking whenever the server reports progress and
// every 20 ms for state the server does not report.
asio::awaitable<bool> eventually(const std::function<bool()>& cond, testserver::Observations& obs,
                                 asiox::Clock::duration limit = 5s) {
    // The deadline is fixed once, so frequent progress reports cannot stretch the total wait
    // beyond `limit`.
    const auto deadline = asiox::Clock::now() + limit;
    // The condition is tested before the deadline, so a state reached during the last wait still
    // counts as success, and a condition that already holds returns without waiting.
    while (!cond()) {
        if (asiox::Clock::now() >= deadline) {
            co_return false;
        }
        // Capped at the deadline: with 5 ms left the wait lasts 5 ms, not 20.
        const auto step = std::min(deadline, asiox::Clock::now() + 20ms);
        co_await asiox::waitAny(asiox::Sources(&obs.changed), step);
    }
    co_return true;
}

// Sends `payload` through an echo stream and checks that every byte comes back.
asio::awaitable<void> echo(asiox::ByteStream& s, std::size_t size) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<char>(testing::TargetServer::pattern(i));
    }
    // The target server is told what to do by the first byte of the stream; "e" asks it to send
    // back what follows. This byte is not part of the echoed data.
    const std::string kind = "e";
    auto [kec, kn] = co_await asio::async_write(s, asio::buffer(kind), use_nothrow);
    EXPECT_FALSE(kec);
    // The whole payload is written before the first read, so bytes that come back early have to
    // wait along the path until the read below picks them up.
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(payload), use_nothrow);
    EXPECT_FALSE(wec);
    std::string back(size, '\0');
    // async_read completes only when the buffer is full or an error occurs, so a stream that ends
    // early shows up as an error and not as a short string.
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), use_nothrow);
    EXPECT_FALSE(rec) << rec.message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // they can be 300,000 bytes long.
    EXPECT_TRUE(back == payload) << "echoed bytes differ";
}

asio::awaitable<void> lazyLifeAndWaking() {
    const auto ex = co_await asio::this_coro::executor;
    auto server = testserver::Server::create(ex, serverConfig()).value();
    server->start();
    testing::TargetServer echoServer(ex);
    auto& obs = server->observed();
    const auto root = asiox::Context::background(ex);
    // The 300 ms is the idle stretch after which the tunnel falls dormant; the sleeps below are
    // chosen around it. The empty third argument means that no lookup function is given.
    auto up = Upstream::NewUpstream(root, 300ms, {}, clientConfig(server->localEndpoint().port()),
                                    quick());

    // Nothing happens before the first user.
    EXPECT_TRUE(up->Dormant());
    EXPECT_FALSE(up->Ready());
    // Waiting for a start does not cause one: on an untouched upstream it returns an error, and
    // the server still counts no pair after the sleep that follows.
    const error_code notStarted = co_await up->WaitStarted(root);
    EXPECT_EQ(notStarted, mux::Error::ErrNoHealthyPair);
    co_await asiox::sleepFor(root, 100ms);
    EXPECT_EQ(obs.pairsAccepted, 0u);

    // The first stream starts the tunnel and counts as a user while it is open.
    auto first = co_await up->Open(root, target(echoServer.port()));
    EXPECT_TRUE(first) << (first ? "" : first.error().message());
    // Without a stream the rest has nothing to work on, so a failed open ends the coroutine after
    // EXPECT has recorded the failure.
    if (!first) {
        co_return;
    }
    EXPECT_FALSE(up->Dormant());
    // Open returns only after the tunnel is up, so readiness and the server's pair count can be
    // checked at once, without polling.
    EXPECT_TRUE(up->Ready());
    EXPECT_EQ(up->Users(), 1);
    EXPECT_EQ(obs.pairsAccepted, 2u);
    co_await echo(**first, 200000);
    // A user keeps the tunnel awake well past the idle stretch.
    co_await asiox::sleepFor(root, 700ms);
    EXPECT_FALSE(up->Dormant());

    // Closing twice gives the reservation back once.
    (*first)->close();
    (*first)->close();
    // The count drops within close itself, with no suspension in between. Had the second close
    // released again, it would not be 0.
    EXPECT_EQ(up->Users(), 0);
    const auto idleFrom = asiox::Clock::now();
    const std::function<bool()> isDormant = [&] { return up->Dormant(); };
    const bool dormant = co_await eventually(isDormant, obs);
    EXPECT_TRUE(dormant);
    // The lower bound matters as much as reaching dormancy: a tunnel that shut down right after
    // the last close would pass the check above but fail this one.
    EXPECT_GE(asiox::Clock::now() - idleFrom, 300ms);
    // Dormant means no connection left to the server.
    const std::function<bool()> noPairLeft = [&] { return obs.pairsClosed == obs.pairsAccepted; };
    // The server notices closed connections some time after the client drops them, so this is
    // polled too.
    const bool allClosed = co_await eventually(noPairLeft, obs);
    EXPECT_TRUE(allClosed) << obs.pairsClosed << " of " << obs.pairsAccepted << " closed";
    // Falling dormant is not a refusal, so the admission code stays zero.
    EXPECT_EQ(up->AdmissionCode(), 0u);

    // The next connection wakes it, and its bytes arrive intact.
    auto second = co_await up->Open(root, target(echoServer.port()));
    EXPECT_TRUE(second);
    if (second) {
        // pairsAccepted is a running total: two pairs from the first start plus two from waking
        // make 4.
        EXPECT_EQ(obs.pairsAccepted, 4u);
        co_await echo(**second, 300000);
        (*second)->close();
    }

    // The upstream is closed and awaited first, while both servers still run, so its shutdown does
    // not depend on peers that have already vanished.
    up->Close();
    co_await up->wait();
    echoServer.close();
    co_await echoServer.wait();
    co_await server->stop();
}

// The 20 s bound covers the whole coroutine, sleeps and polling included.
TEST(Upstream, StartsOnDemandFallsDormantWhenIdleAndWakesForTheNextStream) {
    testing::runCoro(lazyLifeAndWaking, 20s);
}

// Users are counted one per open stream and one per hold, and dormancy needs the count to reach 0.
// The steps below release each kind of user in more than one way and check that each gives back
// exactly one.
asio::awaitable<void> usersAndHolds() {
    const auto ex = co_await asio::this_coro::executor;
    auto server = testserver::Server::create(ex, serverConfig()).value();
    server->start();
    testing::TargetServer echoServer(ex);
    auto& obs = server->observed();
    const auto root = asiox::Context::background(ex);
    auto up = Upstream::NewUpstream(root, 200ms, {}, clientConfig(server->localEndpoint().port()),
                                    quick());

    auto a = co_await up->Open(root, target(echoServer.port()));
    auto b = co_await up->Open(root, target(echoServer.port()));
    EXPECT_TRUE(a && b);
    if (!a || !b) {
        co_return;
    }
    EXPECT_EQ(up->Users(), 2);
    (*a)->close();
    EXPECT_EQ(up->Users(), 1);
    // 500 ms is well past the 200 ms idle stretch, so the tunnel would be dormant by now if
    // closing one of two streams had started the countdown.
    co_await asiox::sleepFor(root, 500ms);
    EXPECT_FALSE(up->Dormant()) << "one stream is still open";
    a->reset();  // destroying a closed stream releases nothing more
    EXPECT_EQ(up->Users(), 1);
    b->reset();  // destroying an open stream closes it and releases
    EXPECT_EQ(up->Users(), 0);

    // A hold keeps the tunnel awake until released, once however often.
    auto hold = co_await up->Hold(root);
    EXPECT_TRUE(hold);
    if (hold) {
        EXPECT_EQ(up->Users(), 1);
        co_await asiox::sleepFor(root, 500ms);
        EXPECT_FALSE(up->Dormant());
        (*hold)();
        (*hold)();
        EXPECT_EQ(up->Users(), 0);
    }
    const std::function<bool()> isDormant = [&] { return up->Dormant(); };
    const bool dormant = co_await eventually(isDormant, obs);
    EXPECT_TRUE(dormant);

    // A hold on a dormant upstream wakes it.
    auto wake = co_await up->Hold(root);
    EXPECT_TRUE(wake);
    // Hold, like Open, comes back only once the tunnel is up, so it can be used to warm the tunnel
    // before a stream is needed.
    EXPECT_TRUE(up->Ready());
    if (wake) {
        (*wake)();
    }

    // After Close the upstream is not dormant, and reservations fail with the cancellation.
    up->Close();
    // Closed is a state of its own: neither dormant, which a new user could wake, nor ready.
    EXPECT_FALSE(up->Dormant());
    EXPECT_FALSE(up->Ready());
    // An Open after Close must fail and not start the tunnel again.
    auto late = co_await up->Open(root, target(echoServer.port()));
    EXPECT_FALSE(late);
    if (!late) {
        EXPECT_EQ(late.error(), asiox::Error::canceled);
    }
    const std::function<bool()> noPairLeft = [&] { return obs.pairsClosed == obs.pairsAccepted; };
    // Checked before wait() is called, so the pairs have to go away through Close alone.
    const bool closed = co_await eventually(noPairLeft, obs);
    EXPECT_TRUE(closed);
    co_await up->wait();
    echoServer.close();
    co_await echoServer.wait();
    co_await server->stop();
}

TEST(Upstream, CountsStreamsAndHoldsAsUsers) {
    testing::runCoro(usersAndHolds, 20s);
}

asio::awaitable<void> datagramUsers() {
    const auto ex = co_await asio::this_coro::executor;
    testserver::Config scfg = serverConfig();
    // Datagram support is announced by the server through its caps; with caps of 0 OpenDatagrams
    // fails, as a later test shows.
    scfg.caps = proto::CapUDP;
    auto server = testserver::Server::create(ex, scfg).value();
    server->start();
    testing::UDPEcho udpEcho(ex);
    auto& obs = server->observed();
    const auto root = asiox::Context::background(ex);
    auto up = Upstream::NewUpstream(root, 300ms, {}, clientConfig(server->localEndpoint().port()),
                                    quick());

    // The first association starts the tunnel and carries datagrams both ways.
    auto first = co_await up->OpenDatagrams(root);
    EXPECT_TRUE(first) << (first ? "" : first.error().message());
    if (!first) {
        co_return;
    }
    EXPECT_FALSE(up->Dormant());
    EXPECT_EQ(up->Users(), 1);
    const std::vector<std::uint8_t> payload(1200, 0x5A);
    // WriteDatagram returns an error code directly and is not awaited; false means no error.
    EXPECT_FALSE((*first)->WriteDatagram(target(udpEcho.port()), payload));
    auto back = co_await (*first)->ReadDatagram(root);
    EXPECT_TRUE(back) << (back ? "" : back.error().message());
    if (back) {
        // A received datagram carries the address of the peer it came from, here the echo server
        // it was sent to.
        EXPECT_EQ(back->addr, target(udpEcho.port()));
        EXPECT_EQ(back->payload, payload);
    }
    // An open association keeps the tunnel awake well past the idle stretch.
    co_await asiox::sleepFor(root, 700ms);
    EXPECT_FALSE(up->Dormant());

    // Closing twice gives the reservation back once; then the tunnel falls dormant.
    (*first)->Close();
    (*first)->Close();
    EXPECT_EQ(up->Users(), 0);
    // Destroying the association after two closes is a third chance to release, and the count must
    // still be 0.
    first->reset();
    EXPECT_EQ(up->Users(), 0);
    const std::function<bool()> isDormant = [&] { return up->Dormant(); };
    const bool dormant = co_await eventually(isDormant, obs);
    EXPECT_TRUE(dormant);

    // The next association wakes it. When its pair goes away the association ends, and that
    // alone gives the reservation back: nobody has to close it.
    auto second = co_await up->OpenDatagrams(root);
    EXPECT_TRUE(second) << (second ? "" : second.error().message());
    EXPECT_EQ(up->Users(), 1);
    // Stopping the server is how the pair is taken away; the association is deliberately left open
    // on the client side. The server is therefore not stopped again at the end.
    co_await server->stop();
    const std::function<bool()> ended = [&] {
        // Testing `second` first keeps a failed open from being dereferenced; the poll then just
        // runs into its limit. The context being done shows that the association ended, the count
        // that it gave its place back.
        return second && (*second)->Context().isDone() && up->Users() == 0;
    };
    const bool released = co_await eventually(ended, obs);
    EXPECT_TRUE(released) << "users: " << up->Users();
    if (second) {
        second->reset();
    }

    up->Close();
    co_await up->wait();
    udpEcho.close();
}

TEST(Upstream, CountsDatagramAssociationsAsUsersUntilTheyEnd) {
    testing::runCoro(datagramUsers, 20s);
}

// Opens one association that is expected to fail with `want`. Both parameters are taken by value,
// so they live in the coroutine's own frame across its suspensions.
asio::awaitable<void> refusedAssociation(testserver::Config scfg, error_code want) {
    const auto ex = co_await asio::this_coro::executor;
    auto server = testserver::Server::create(ex, scfg).value();
    server->start();
    const auto root = asiox::Context::background(ex);
    auto up =
        Upstream::NewUpstream(root, 30s, {}, clientConfig(server->localEndpoint().port()), quick());
    auto assoc = co_await up->OpenDatagrams(root);
    EXPECT_FALSE(assoc);
    if (!assoc) {
        EXPECT_EQ(assoc.error(), want) << assoc.error().message();
    }
    EXPECT_EQ(up->Users(), 0) << "a failed open gives its reservation back at once";
    EXPECT_TRUE(up->Ready()) << "the streams' tunnel stays up";
    up->Close();
    co_await up->wait();
    co_await server->stop();
}

// Covers two places where an association can fail: the server does not offer datagrams at all, or
// it offers them and refuses this one. The caller must be able to tell them apart, so each has its
// own error.
TEST(Upstream, AFailedAssociationGivesItsReservationBack) {
    testserver::Config withoutUDP = serverConfig();
    withoutUDP.caps = 0;
    testserver::Config refusing = serverConfig();
    refusing.caps = proto::CapUDP;
    refusing.faults.udpOpen = testserver::UDPOpenAnswer::Refuse;
    const struct {
        const char* name;
        testserver::Config server;
        error_code want;
    } cases[] = {
        {"server without datagrams", withoutUDP, mux::Error::ErrUDPUnsupported},
        {"server refuses the association", refusing, mux::Error::ErrDatagramDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testserver::Config scfg = c.server;
        const error_code want = c.want;
        // The lambda is not itself a coroutine; it passes copies on to one, so nothing in the
        // running coroutine refers back to the lambda or to the table.
        testing::runCoro([scfg, want] { return refusedAssociation(scfg, want); }, 20s);
    }
}

// A free loopback port, closed again: the server comes up on it later.
std::uint16_t freePort(const asio::any_io_executor& ex) {
    // Port 0 lets the system choose. The acceptor closes when the function returns, which frees
    // the port, and connections to it are refused until a server listens there.
    asio::ip::tcp::acceptor probe(ex, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

asio::awaitable<void> retriesUntilTheServerComesBack() {
    const auto ex = co_await asio::this_coro::executor;
    const std::uint16_t port = freePort(ex);
    auto sink = std::make_shared<diag::MemorySink>();
    // A single pair keeps the log simple: one sequence of retries, without a second pair's
    // attempts mixed in.
    Config cfg = clientConfig(port, 1);
    cfg.Logger = diag::Logger::forSink(sink, "client", diag::Level::Info);
    const auto root = asiox::Context::background(ex);
    auto up = Upstream::NewUpstream(root, 1s, {}, cfg, quick());

    // Start begins connecting without any user, unlike Open and Hold, which bring a reservation
    // with them.
    up->Start();
    const error_code first = co_await up->WaitStarted(root);
    EXPECT_TRUE(first) << "nothing listens yet";
    EXPECT_FALSE(up->Ready());
    // An upstream that is still trying is neither ready nor dormant, so a caller must not read
    // "not ready" as "asleep".
    EXPECT_FALSE(up->Dormant());
    // The first four delays add up to 50 + 100 + 200 + 200 = 550 ms, so 600 ms leaves room for
    // four retry events.
    co_await asiox::sleepFor(root, 600ms);

    // 50, 100, 200, 200 ms apart: doubling, capped.
    const auto retries = sink->events("client_connect_retry");
    EXPECT_GE(retries.size(), 4u);
    const std::int64_t want[] = {50, 100, 200, 200};
    // EXPECT_GE does not stop the test, so the loop is bounded by the real number of events to
    // keep from indexing past the end.
    for (std::size_t i = 0; i < std::min<std::size_t>(retries.size(), 4); ++i) {
        EXPECT_EQ(retries[i].at("delay_ms").as_int64(), want[i]) << "retry " << i;
        EXPECT_EQ(retries[i].at("level").as_string(), "WARN");
        EXPECT_FALSE(retries[i].at("reason").as_string().empty());
    }

    testserver::Config scfg = serverConfig();
    // The same port as before, because the client keeps dialing the address it was given at the
    // start.
    scfg.listen = {asio::ip::address_v4::loopback(), port};
    auto server = testserver::Server::create(ex, scfg).value();
    server->start();
    testing::TargetServer echoServer(ex);
    // Nobody restarts the upstream here: Open waits for the running retry loop, whose delay is at
    // most 200 ms, well inside the 3 s connect limit.
    auto s = co_await up->Open(root, target(echoServer.port()));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) {
        co_await echo(**s, 1000);
        (*s)->close();
    }
    up->Close();
    co_await up->wait();
    echoServer.close();
    co_await echoServer.wait();
    co_await server->stop();
}

TEST(Upstream, RetriesTheStartWithBackoffAndServesOnceTheServerIsBack) {
    testing::runCoro(retriesUntilTheServerComesBack, 20s);
}

asio::awaitable<void> refusedForDeviceLimit() {
    const auto ex = co_await asio::this_coro::executor;
    testserver::Config scfg = serverConfig();
    scfg.admission = testserver::AdmissionPolicy::Refuse;
    // The refusal carries a code, and the number 2 must come through unchanged both in the start
    // error and in AdmissionCode().
    scfg.refuseCode = 2;
    auto server = testserver::Server::create(ex, scfg).value();
    server->start();
    const auto root = asiox::Context::background(ex);
    auto up = Upstream::NewUpstream(root, 1s, {}, clientConfig(server->localEndpoint().port(), 1),
                                    quick());
    EXPECT_EQ(up->AdmissionCode(), 0u);
    up->Start();
    const error_code started = co_await up->WaitStarted(root);
    EXPECT_EQ(proto::AdmissionCode(started), 2) << started.message();
    // Retries after 50 and then 100 ms fit into this sleep, so at least two refusals are expected
    // on the server by its end.
    co_await asiox::sleepFor(root, 300ms);
    // The code stays readable between attempts, so a caller can show the reason while the upstream
    // goes on trying.
    EXPECT_EQ(up->AdmissionCode(), 2u);
    EXPECT_FALSE(up->Ready());
    EXPECT_GE(server->observed().pairsRefused, 2u) << "it keeps retrying";

    // A stream waits at most the connect limit, then fails with a deadline error.
    UpstreamTiming t = quick();
    t.connectTimeout = 200ms;
    auto impatient =
        Upstream::NewUpstream(root, 1s, {}, clientConfig(server->localEndpoint().port(), 1), t);
    // The server admits no pair, so the stream is never opened and the port in the target does not
    // matter.
    auto s = co_await impatient->Open(root, target(9));
    EXPECT_FALSE(s);
    if (!s) {
        // The stream reports that its time ran out, not the admission refusal behind it; the
        // reason has to be asked for through AdmissionCode().
        EXPECT_EQ(s.error(), asiox::Error::deadlineExceeded);
    }
    EXPECT_EQ(impatient->Users(), 0);
    impatient->Close();
    up->Close();
    co_await impatient->wait();
    co_await up->wait();
    co_await server->stop();
}

TEST(Upstream, ReportsTheAdmissionCodeWhileItRetries) {
    testing::runCoro(refusedForDeviceLimit, 20s);
}

// Notes the host and finishes without a real lookup. The shared pointer is taken by value, so the
// list stays alive as long as this coroutine does, even if the upstream runs it after the test
// body has moved on.
asio::awaitable<void> recordLookup(std::shared_ptr<std::vector<std::string>> names,
                                   std::string host) {
    names->push_back(std::move(host));
    co_return;
}

asio::awaitable<void> feedsBurstDNS() {
    const auto ex = co_await asio::this_coro::executor;
    auto server = testserver::Server::create(ex, serverConfig()).value();
    server->start();
    testing::TargetServer echoServer(ex);
    const auto root = asiox::Context::background(ex);
    auto looked = std::make_shared<std::vector<std::string>>();
    // A plain lambda that hands its copy of the pointer to a coroutine; the coroutine itself does
    // not use the lambda's captures.
    Upstream::LookupFunc lookup = [looked](const asiox::Context&, std::string host) {
        return recordLookup(looked, std::move(host));
    };
    auto up = Upstream::NewUpstream(root, 1s, lookup, clientConfig(server->localEndpoint().port()),
                                    quick());
    auto s = co_await up->Open(root, target(echoServer.port()));
    EXPECT_TRUE(s);
    if (s) {
        // Both directions count: 40,000 bytes out and the same 40,000 back.
        co_await echo(**s, 40000);  // 80,000 bytes cross the stream within a second
        (*s)->close();
    }
    // Gives lookups started by the traffic time to run before they are counted.
    co_await asiox::sleepFor(root, 50ms);
    // The count is exact, so a burst that triggered a lookup for each chunk of data would fail as
    // much as one that triggered none.
    EXPECT_EQ(looked->size(), 2u);
    up->Close();
    co_await up->wait();
    echoServer.close();
    co_await echoServer.wait();
    co_await server->stop();
}

TEST(Upstream, BytesOfItsStreamsFeedTheBurstObserver) {
    testing::runCoro(feedsBurstDNS, 20s);
}

}  // namespace
}  // namespace vantu::clientcore
