/*
 * Checks how a client configuration is turned into a transport, a pinned dialler and a connection
 * pool. The tests look at which callbacks were set, or let small coroutines call them with a
 * dialler that refuses every address. That dialler appends each address to a shared log, and the
 * log, read after the coroutine has ended, shows where the client would have connected. No network
 * is needed, and each case that dials gets a log of its own.
 */
#include "clientcore/client.hpp"

#include "obfs/errors.hpp"
#include "support/run_coro.hpp"
#include "textx/errors.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantu::clientcore {
namespace {

const std::string testKey(64, 'a');  // any 32-byte key will do for building the check

// The one-byte key and signature are enough here: every dial is refused, so no connection gets as
// far as presenting them.
struct FakeSigner final : proto::DeviceSigner {
    std::string Name() const override { return "test"; }
    std::vector<std::uint8_t> PublicKey() const override { return {1}; }
    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t>) const override { return {1}; }
};

// A dialler that records every address it is asked for and refuses them all.
struct DialLog {
    std::vector<std::string> addresses;
};

// Both parameters are taken by value, so the coroutine frame owns them. The awaitable starts only
// when it is awaited, and a reference to the caller's string might be dangling by then.
asio::awaitable<transport::ConnResult> refuseDial(std::shared_ptr<DialLog> log,
                                                  std::string address) {
    log->addresses.push_back(address);
    co_return error_code(asio::error::connection_refused);
}

transport::DialFunc recordingDial(std::shared_ptr<DialLog> log) {
    // The shared pointer in the capture keeps the log alive for as long as any copy of the dialler
    // exists, whichever object ends up holding it.
    return [log](const asiox::Context&, const std::string&, const std::string& address) {
        return refuseDial(log, address);
    };
}

Config baseConfig() {
    Config cfg;
    cfg.Server = "tunnel.example:443";
    cfg.PSK.assign(32, 1);
    cfg.Pairs = 1;
    return cfg;
}

TEST(PairTransport, ModeChoosesLegOrPairDialler) {
    // Exactly one of the two diallers is set in each row, and an empty mode behaves like "none".
    const struct {
        const char* mode;
        bool leg;
        bool pair;
    } cases[] = {{"", true, false},
                 {"none", true, false},
                 {"http-chunked", true, false},
                 {"video", false, true}};
    for (const auto& c : cases) {
        Config cfg = baseConfig();
        cfg.Mode = c.mode;
        auto t = pairTransport(std::nullopt, cfg, "");
        ASSERT_TRUE(t) << c.mode << ": " << t.error().text;
        EXPECT_EQ(static_cast<bool>(t->Dial), c.leg) << c.mode;
        EXPECT_EQ(static_cast<bool>(t->DialPair), c.pair) << c.mode;
    }
    // Mode names are matched with their case: "Video" is not "video", and the error repeats the
    // name as it was given.
    Config cfg = baseConfig();
    cfg.Mode = "Video";
    auto t = pairTransport(std::nullopt, cfg, "");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, obfs::Error::ErrUnknownWrapper);
    EXPECT_EQ(t.error().text, "obfs: unknown wrapper Video");
}

TEST(PairTransport, AccessCheckOnlyForManagedKeysWithAVerificationKey) {
    const struct {
        const char* name;
        bool managed;
        std::string key;
        bool check;
    } cases[] = {
        {"managed with key", true, testKey, true},
        {"managed without key", true, "", false},
        {"unmanaged with key", false, testKey, false},
    };
    for (const auto& c : cases) {
        Config cfg = baseConfig();
        cfg.ManagedKey = c.managed;
        auto t = pairTransport(std::nullopt, cfg, c.key);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(static_cast<bool>(t->CheckAccess), c.check) << c.name;
    }
    // 62 digits make 31 bytes and 66 make 33, both the wrong length for a 32-byte key, and g is
    // not a hex digit. A bad key has to fail here, when the transport is built, and not at the
    // first check.
    for (const std::string& bad :
         {std::string(62, 'a'), std::string(66, 'a'), std::string(64, 'g')}) {
        Config cfg = baseConfig();
        cfg.ManagedKey = true;
        auto t = pairTransport(std::nullopt, cfg, bad);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().code, Error::errInvalidStatusKey);
        EXPECT_EQ(t.error().text, "invalid access status verification key");
    }
}

asio::awaitable<void> askAccess(mux::CheckAccessFunc check) {
    const auto ex = co_await asio::this_coro::executor;
    const bool ended = co_await check(asiox::Context::background(ex));
    // The dial was refused, so the check learned nothing about the key. It has to answer false
    // then, or an unreachable status address would pass for ended access.
    EXPECT_FALSE(ended);
}

TEST(PairTransport, StatusAddressFollowsTheMode) {
    // Only http-chunked swaps the port of the server for 80, keeping the brackets of an IPv6
    // address; the other modes ask at the server address itself, as 8443 shows. A status address
    // that was set wins over both and keeps its own port.
    const struct {
        const char* mode;
        const char* server;
        const char* status;
        const char* want;
    } cases[] = {
        {"http-chunked", "tunnel.example:443", "", "tunnel.example:80"},
        {"http-chunked", "[2001:db8::1]:443", "", "[2001:db8::1]:80"},
        {"none", "tunnel.example:443", "", "tunnel.example:443"},
        {"video", "tunnel.example:8443", "", "tunnel.example:8443"},
        {"http-chunked", "tunnel.example:443", "status.example:8080", "status.example:8080"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<DialLog>();
        Config cfg = baseConfig();
        cfg.Mode = c.mode;
        cfg.Server = c.server;
        cfg.StatusAddress = c.status;
        cfg.ManagedKey = true;
        cfg.Dial = recordingDial(log);
        auto t = pairTransport(std::nullopt, cfg, testKey);
        ASSERT_TRUE(t) << c.mode;
        testing::runCoro([check = t->CheckAccess] { return askAccess(check); });
        // Comparing the whole list also proves that one check makes a single dial.
        EXPECT_EQ(log->addresses, std::vector<std::string>{c.want}) << c.mode << " " << c.server;
    }
    // Without a port in the server address there is none to swap, so building the transport fails
    // before anything is dialled. The key is a valid one, which leaves the address as the only
    // cause.
    Config cfg = baseConfig();
    cfg.Mode = "http-chunked";
    cfg.Server = "tunnel.example";
    cfg.ManagedKey = true;
    auto t = pairTransport(std::nullopt, cfg, testKey);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, textx::AddressError::missingPort);
    EXPECT_EQ(t.error().text, "address tunnel.example: missing port in address");
}

asio::awaitable<transport::ConnResult> dialThrough(transport::DialFunc dial, std::string address) {
    const auto ex = co_await asio::this_coro::executor;
    co_return co_await dial(asiox::Context::background(ex), "tcp", address);
}

asio::awaitable<void> dialOnce(transport::DialFunc dial, std::string address) {
    // The result is dropped on purpose: it is a refusal in every case, and the test looks only at
    // the log.
    co_await dialThrough(std::move(dial), std::move(address));
}

TEST(PinEndpoint, RedirectsOnlyThePinnedHost) {
    const struct {
        const char* ip;
        const char* requested;
        const char* dialled;
    } cases[] = {
        {"10.0.0.1", "tunnel.example:443", "10.0.0.1:443"},
        {"10.0.0.1", "Tunnel.EXAMPLE.:80", "10.0.0.1:80"},
        {"2001:db8::1", "tunnel.example:443", "[2001:db8::1]:443"},
        {"10.0.0.1", "other.example:443", "other.example:443"},
        {"10.0.0.1", "tunnel.example", "tunnel.example"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<DialLog>();
        const transport::DialFunc pinned =
            pinEndpoint(recordingDial(log), "none", "tunnel.example", asio::ip::make_address(c.ip));
        testing::runCoro(
            [pinned, req = std::string(c.requested)] { return dialOnce(pinned, req); });
        EXPECT_EQ(log->addresses, std::vector<std::string>{c.dialled}) << c.requested;
    }
}

// Starts the pool (which fails: every dial is refused) and reports what was dialled.
asio::awaitable<void> startOnce(std::shared_ptr<mux::Pool> pool) {
    const auto ex = co_await asio::this_coro::executor;
    const error_code ec = co_await pool->Start(asiox::Context::background(ex));
    EXPECT_TRUE(ec);
    pool->Close();
    co_await pool->wait();
}

struct CountingDNS {
    int queries = 0;
};

asio::awaitable<boost::system::result<Addresses>> countResolve(std::shared_ptr<CountingDNS> dns) {
    ++dns->queries;
    co_return Addresses{asio::ip::make_address("10.0.0.7")};
}

// The first row meets all three conditions and each later row breaks one of them. The resolver
// must then stay unused and the dialler must see the server exactly as configured.
TEST(NewPool, EndpointCacheOnlyForManagedKeysWithDeviceAndAServerName) {
    const struct {
        const char* name;
        const char* server;
        bool managed;
        bool device;
        int queries;
        const char* dialled;
    } cases[] = {
        {"managed, named server", "tunnel.example:443", true, true, 1, "10.0.0.7:443"},
        {"IP literal", "127.0.0.1:443", true, true, 0, "127.0.0.1:443"},
        {"unmanaged key", "tunnel.example:443", false, true, 0, "tunnel.example:443"},
        {"no device", "tunnel.example:443", true, false, 0, "tunnel.example:443"},
    };
    for (const auto& c : cases) {
        auto dns = std::make_shared<CountingDNS>();
        auto log = std::make_shared<DialLog>();
        Config cfg = baseConfig();
        cfg.Server = c.server;
        cfg.ManagedKey = c.managed;
        if (c.device) {
            cfg.Device = std::make_shared<FakeSigner>();
        }
        cfg.Dial = recordingDial(log);
        cfg.EndpointCache = NewEndpointCache(
            "", [dns](const asiox::Context&, const std::string&) { return countResolve(dns); });
        // This loop only lends the pool an executor; the coroutine below is run by runCoro. It is
        // declared before the pool so that it is destroyed after it.
        asio::io_context io;
        auto pool = NewPool(io.get_executor(), cfg, "");
        ASSERT_TRUE(pool) << c.name;
        testing::runCoro([p = *pool] { return startOnce(p); });
        EXPECT_EQ(dns->queries, c.queries) << c.name;
        ASSERT_FALSE(log->addresses.empty()) << c.name;
        // Only the first address is compared, since the pool may dial more than once before it
        // gives up.
        EXPECT_EQ(log->addresses.front(), c.dialled) << c.name;
    }
}

TEST(NewPool, NamedServerWithoutPortFailsWhenTheCacheIsUsed) {
    Config cfg = baseConfig();
    cfg.Server = "tunnel.example";
    cfg.ManagedKey = true;
    cfg.Device = std::make_shared<FakeSigner>();
    // The null resolver is never reached: the address has to be split into host and port to use
    // the cache, and NewPool already fails at that step.
    cfg.EndpointCache = NewEndpointCache("", nullptr);
    asio::io_context io;
    auto pool = NewPool(io.get_executor(), cfg, "");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().code, textx::AddressError::missingPort);
}

}  // namespace
}  // namespace vantu::clientcore
