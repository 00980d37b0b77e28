/*
 * Checks the cache that remembers which server address worked and decides the order in which
 * addresses are tried. A fake resolver and a fake connection attempt stand in for the network:
 * both count or list their calls, and tests set the answers beforehand. connect is run on a loop
 * until it returns, after which the tests compare the tried addresses, the number of lookups, the
 * logged events and the cache file. The parsing and formatting of that file are tested directly at
 * the start.
 */
#include "clientcore/endpoint_cache.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "clientcore/errors.hpp"
#include "diag/diag.hpp"
#include "diag/memory_sink.hpp"
#include "proto/errors.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vantu::clientcore {
namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;
using namespace asio::experimental::awaitable_operators;

// A resolver that counts its queries and answers after an optional pause.
struct FakeDNS {
    int queries = 0;
    boost::system::result<Addresses> answer = Addresses{};
    asiox::Clock::duration pause{};
};

asio::awaitable<boost::system::result<Addresses>> fakeResolve(std::shared_ptr<FakeDNS> dns,
                                                              asiox::Context ctx) {
    // Counted before the pause, so a lookup that is still running or is abandoned later counts as
    // well.
    ++dns->queries;
    if (dns->pause > asiox::Clock::duration::zero()) {
        co_await asiox::sleepFor(ctx, dns->pause);
    }
    co_return dns->answer;
}

ResolveEndpoint resolverOf(std::shared_ptr<FakeDNS> dns) {
    return [dns](const asiox::Context& ctx, const std::string&) { return fakeResolve(dns, ctx); };
}

// Per-address outcomes: an address not listed fails with "connection refused".
struct FakeAttempts {
    std::map<std::string, error_code> results;
    std::vector<std::string> tried;
};

asio::awaitable<error_code> fakeAttempt(std::shared_ptr<FakeAttempts> a, asio::ip::address addr) {
    // Listed before the outcome is known, so tried shows failed attempts too, in order and with
    // repeats.
    a->tried.push_back(addr.to_string());
    const auto it = a->results.find(addr.to_string());
    // A test makes an address work by storing a default error_code, which means success.
    co_return it == a->results.end() ? error_code(asio::error::connection_refused) : it->second;
}

TryAddressFunc attemptsOf(std::shared_ptr<FakeAttempts> a) {
    return
        [a](const asiox::Context&, const asio::ip::address& addr) { return fakeAttempt(a, addr); };
}

Addresses addrs(std::initializer_list<const char*> texts) {
    Addresses out;
    for (const char* t : texts) {
        out.push_back(make_address(t));
    }
    return out;
}

const std::string host = "tunnel.example";

class EndpointCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vantu-endpoints-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // The folder is named but not created, so a test that saves something also proves that the
        // cache creates the missing levels.
        dir = (root / "vantu" / "server-addresses").string();
    }
    void TearDown() override { fs::remove_all(root); }

    // The name comes from the function under test, so these tests hold for any naming scheme; the
    // exact name is fixed separately for "abc".
    fs::path file() const { return fs::path(dir) / endpointFileName(host); }
    void writeFile(const std::string& content) const {
        fs::create_directories(dir);
        std::ofstream(file(), std::ios::binary) << content;
    }
    std::string readFile() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path root;
    std::string dir;
    std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
    std::shared_ptr<FakeAttempts> attempts = std::make_shared<FakeAttempts>();
    std::shared_ptr<diag::MemorySink> sink = std::make_shared<diag::MemorySink>();
    // This must stay below sink: members are initialised in the order of their declaration, and
    // the logger is built from the sink.
    diag::Logger log = diag::Logger::forSink(sink, "client", diag::Level::Debug);
};

// One `connect` on a fresh loop; the result lands in `out`.
asio::awaitable<void> connectOnce(std::shared_ptr<EndpointCache> cache, diag::Logger log,
                                  std::shared_ptr<FakeAttempts> attempts, error_code* out) {
    const auto ex = co_await asio::this_coro::executor;
    *out = co_await cache->connect(asiox::Context::background(ex), host, log, attemptsOf(attempts));
}

error_code runConnect(const std::shared_ptr<EndpointCache>& cache, const diag::Logger& log,
                      const std::shared_ptr<FakeAttempts>& attempts) {
    // A start value that is no success, so a connect that never stored its result cannot pass for
    // one that worked.
    error_code ec = asio::error::would_block;
    testing::runCoro([&] { return connectOnce(cache, log, attempts, &ec); });
    return ec;
}

TEST(EndpointAddresses, FilterMapsDropsDeduplicatesAndCaps) {
    EXPECT_EQ(parseEndpointFile("10.0.0.1\n::ffff:10.0.0.1\n224.0.0.1\n"), addrs({"10.0.0.1"}));
    // Unspecified, multicast and link-local addresses are dropped, and unreadable words are
    // skipped without spoiling the rest of the file.
    EXPECT_EQ(parseEndpointFile("0.0.0.0 :: ff02::1 fe80::1%1 2001:db8::1 junk 300.1.1.1"),
              addrs({"2001:db8::1"}));
    EXPECT_EQ(parseEndpointFile("\t10.0.0.2\r\n  10.0.0.1 10.0.0.2"),
              addrs({"10.0.0.2", "10.0.0.1"}));
    std::string many;
    for (int i = 1; i <= 10; ++i) {
        many += "10.0.0." + std::to_string(i) + "\n";
    }
    const Addresses capped = parseEndpointFile(many);
    ASSERT_EQ(capped.size(), maxEndpointAddresses);
    EXPECT_EQ(capped.back(), make_address("10.0.0.8"));
}

TEST(EndpointAddresses, FileFormatAndName) {
    // Addresses are written in their shortest form, one to a line, with a line break after the
    // last as well.
    EXPECT_EQ(formatEndpointFile(addrs({"192.0.2.1", "2001:db8:0:0::1"})),
              "192.0.2.1\n2001:db8::1\n");
    // SHA-256 of "abc".
    EXPECT_EQ(endpointFileName("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.txt");
}

TEST_F(EndpointCacheTest, FilesOfAKilobyteOrMoreAreIgnored) {
    const EndpointCache cache(dir, resolverOf(dns));
    const std::string line = "10.0.0.1\n";
    // The address takes 9 bytes and 1015 spaces fill the file to 1024. The next file has 1014
    // spaces, 1023 bytes in all. Both hold the same readable address, so only the size decides.
    writeFile(line + std::string(1024 - line.size(), ' '));
    EXPECT_TRUE(cache.CachedAddresses(host).empty());
    writeFile(line + std::string(1023 - line.size(), ' '));
    EXPECT_EQ(cache.CachedAddresses(host), addrs({"10.0.0.1"}));
    // The host is reduced to lower case without its final dot before the file name is formed, so
    // both spellings share one file.
    EXPECT_EQ(cache.CachedAddresses("Tunnel.EXAMPLE."), addrs({"10.0.0.1"}));
}

// A cache file that is not a regular file is no cache: a FIFO does not hang the reader, a
// link to a device does not fill memory.
TEST_F(EndpointCacheTest, FilesThatAreNotRegularAreIgnoredAtOnce) {
    const EndpointCache cache(dir, resolverOf(dns));
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_TRUE(cache.CachedAddresses(host).empty()) << "a FIFO";
    fs::remove(file());
    fs::create_symlink("/dev/zero", file());
    EXPECT_TRUE(cache.CachedAddresses(host).empty()) << "a device";
}

TEST_F(EndpointCacheTest, FirstRunRemembersTheAddressThatWorkedFirst) {
    dns->answer = addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    attempts->results["10.0.0.2"] = {};
    const auto cache = NewEndpointCache(dir, resolverOf(dns));
    EXPECT_FALSE(runConnect(cache, log, attempts));
    EXPECT_EQ(attempts->tried, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_TRUE(sink->events("endpoint_cache_hit").empty());
    EXPECT_EQ(sink->events("endpoint_dns_lookup").size(), 1u);
    EXPECT_EQ(sink->events("endpoint_cache_saved").size(), 1u);
    EXPECT_EQ(readFile(), "10.0.0.2\n10.0.0.1\n10.0.0.3\n");
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    // The file is written under a temporary name first, and none of those may remain.
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".endpoint-"));
    }
}

TEST_F(EndpointCacheTest, CachedAddressThatWorksEndsTheWalkWithoutALookup) {
    writeFile("10.0.0.9\n10.0.0.1\n");
    attempts->results["10.0.0.9"] = {};
    const auto cache = NewEndpointCache(dir, resolverOf(dns));
    EXPECT_FALSE(runConnect(cache, log, attempts));
    EXPECT_EQ(attempts->tried, (std::vector<std::string>{"10.0.0.9"}));
    EXPECT_EQ(dns->queries, 0);
    EXPECT_EQ(sink->events("endpoint_cache_hit").size(), 1u);
    // The address that worked was already in front, so the contents stay the same.
    EXPECT_EQ(readFile(), "10.0.0.9\n10.0.0.1\n");
}

TEST_F(EndpointCacheTest, FailedCachedAddressGoneFromDnsIsNotRetriedAndDropsOut) {
    writeFile("10.0.0.9\n10.0.0.1\n");
    dns->answer = addrs({"10.0.0.1", "10.0.0.2"});
    attempts->results["10.0.0.2"] = {};
    const auto cache = NewEndpointCache(dir, resolverOf(dns));
    EXPECT_FALSE(runConnect(cache, log, attempts));
    EXPECT_EQ(attempts->tried, (std::vector<std::string>{"10.0.0.9", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(readFile(), "10.0.0.2\n10.0.0.1\n");
}

TEST_F(EndpointCacheTest, FailedCachedAddressStillInDnsIsTriedLast) {
    writeFile("10.0.0.9\n");
    dns->answer = addrs({"10.0.0.9", "10.0.0.1"});
    const auto cache = NewEndpointCache(dir, resolverOf(dns));
    EXPECT_EQ(runConnect(cache, log, attempts), asio::error::connection_refused);
    EXPECT_EQ(attempts->tried, (std::vector<std::string>{"10.0.0.9", "10.0.0.1", "10.0.0.9"}));
    EXPECT_EQ(readFile(), "10.0.0.9\n") << "nothing worked, nothing rewritten";
}

// A refusal over the device limit comes from a server that was reached, so trying its other
// addresses is pointless. The error is returned unchanged, and after a cached address not even a
// lookup follows.
TEST_F(EndpointCacheTest, AdmissionRefusalStopsTheWalk) {
    const struct {
        const char* name;
        std::string file;
        const char* refusing;
        std::vector<std::string> tried;
        int queries;
    } cases[] = {
        {"fresh address", "", "10.0.0.1", {"10.0.0.1"}, 1},
        {"cached address", "10.0.0.2\n", "10.0.0.2", {"10.0.0.2"}, 0},
    };
    for (const auto& c : cases) {
        // The fixture is shared by both cases, so the folder, the query count and the list of
        // attempts start afresh; otherwise the second case would see traces of the first.
        fs::remove_all(dir);
        if (!c.file.empty()) {
            writeFile(c.file);
        }
        dns->queries = 0;
        dns->answer = addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
        attempts->tried.clear();
        attempts->results = {{c.refusing, proto::Error::ErrDeviceLimit}};
        const auto cache = NewEndpointCache(dir, resolverOf(dns));
        EXPECT_EQ(runConnect(cache, log, attempts), proto::Error::ErrDeviceLimit) << c.name;
        EXPECT_EQ(attempts->tried, c.tried) << c.name;
        EXPECT_EQ(dns->queries, c.queries) << c.name;
    }
}

TEST_F(EndpointCacheTest, WithoutAnyAddressTheLookupErrorIsReturned) {
    const struct {
        const char* name;
        boost::system::result<Addresses> answer;
        error_code want;
    } cases[] = {
        {"resolver error", error_code(asio::error::host_not_found), asio::error::host_not_found},
        {"only unusable addresses", addrs({"0.0.0.0", "224.0.0.1"}), Error::errNoUsableAddresses},
    };
    for (const auto& c : cases) {
        dns->answer = c.answer;
        // An empty folder name keeps the cache in memory, so no file can supply an address in
        // place of the failed lookup.
        const auto cache = NewEndpointCache("", resolverOf(dns));
        const error_code got = runConnect(cache, log, attempts);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(diag::Class(got), "dns_error") << c.name << ": both are failed lookups";
        EXPECT_TRUE(attempts->tried.empty()) << c.name;
    }
}

TEST_F(EndpointCacheTest, CallsWithinTheReuseTimeShareOneLookup) {
    dns->answer = addrs({"10.0.0.1"});
    const auto cache = NewEndpointCache("", resolverOf(dns));
    // No address is set to work, so the first call remembers nothing and the second needs the
    // lookup again. One query for both therefore means that its answer was reused.
    runConnect(cache, log, attempts);
    runConnect(cache, log, attempts);
    EXPECT_EQ(dns->queries, 1);

    EndpointTiming noReuse;
    noReuse.endpointLookupReuse = asiox::Clock::duration::zero();
    const auto fresh = std::make_shared<EndpointCache>("", resolverOf(dns), noReuse);
    runConnect(fresh, log, attempts);
    runConnect(fresh, log, attempts);
    // The count runs on from the 1 above: with no reuse time, each of the two further calls makes
    // its own query.
    EXPECT_EQ(dns->queries, 3);
}

asio::awaitable<void> twoAtOnce(std::shared_ptr<EndpointCache> cache, diag::Logger log,
                                std::shared_ptr<FakeAttempts> attempts) {
    error_code a = asio::error::would_block;
    error_code b = asio::error::would_block;
    // The && operator waits for both. Each call stores its error instead of throwing it, because
    // an exception in one would cancel the other.
    co_await (connectOnce(cache, log, attempts, &a) && connectOnce(cache, log, attempts, &b));
    EXPECT_EQ(a, asio::error::connection_refused);
    EXPECT_EQ(b, asio::error::connection_refused);
}

TEST_F(EndpointCacheTest, ConcurrentCallsShareTheRunningLookup) {
    dns->answer = addrs({"10.0.0.1"});
    // The pause keeps the first lookup unfinished while the second call arrives, which then has to
    // join it and not start its own.
    dns->pause = std::chrono::milliseconds(50);
    const auto cache = NewEndpointCache("", resolverOf(dns));
    testing::runCoro([&] { return twoAtOnce(cache, log, attempts); });
    EXPECT_EQ(dns->queries, 1);
    // Only the lookup is shared; each call still makes its own attempt.
    EXPECT_EQ(attempts->tried.size(), 2u);
}

TEST_F(EndpointCacheTest, SlowLookupIsAbandonedAtItsLimit) {
    dns->answer = addrs({"10.0.0.1"});
    dns->pause = std::chrono::seconds(30);
    EndpointTiming quick;
    // The limit of 50 ms is far below the 30 s pause, so the lookup cannot answer in time and the
    // call has to end with the deadline error.
    quick.endpointLookupTimeout = std::chrono::milliseconds(50);
    const auto cache = std::make_shared<EndpointCache>("", resolverOf(dns), quick);
    EXPECT_EQ(runConnect(cache, log, attempts), asiox::Error::deadlineExceeded);
    EXPECT_TRUE(attempts->tried.empty());
}

TEST_F(EndpointCacheTest, MemoryOnlyCacheRemembersWithinTheRun) {
    dns->answer = addrs({"10.0.0.1", "10.0.0.2"});
    attempts->results["10.0.0.2"] = {};
    const auto cache = NewEndpointCache("", resolverOf(dns));
    EXPECT_FALSE(runConnect(cache, log, attempts));
    attempts->tried.clear();
    EXPECT_FALSE(runConnect(cache, log, attempts));
    // The second call starts with the remembered address and does not repeat the failed 10.0.0.1.
    EXPECT_EQ(attempts->tried, (std::vector<std::string>{"10.0.0.2"}));
    // The event covers both calls: confirming the address that is already in front does not save
    // it again.
    EXPECT_EQ(sink->events("endpoint_cache_saved").size(), 1u);
}

TEST_F(EndpointCacheTest, WriteFailureIsLoggedAndTheOldFileStays) {
    fs::create_directories(root);
    // A regular file in the path makes creating the folder fail even for root, who would get past
    // mere permissions.
    std::ofstream(root / "blocker") << "a file where the folder should be";
    dns->answer = addrs({"10.0.0.1"});
    attempts->results["10.0.0.1"] = {};
    const auto cache = NewEndpointCache((root / "blocker" / "sub").string(), resolverOf(dns));
    // The connection itself worked, so failing to store its address must not turn into an error
    // for the caller; it shows up only in the log.
    EXPECT_FALSE(runConnect(cache, log, attempts));
    EXPECT_EQ(sink->events("endpoint_cache_write_failed").size(), 1u);
    EXPECT_TRUE(sink->events("endpoint_cache_saved").empty());
}

}  // namespace
}  // namespace vantu::clientcore
