// The small rules of the support operations: versions, addresses, events, outcome words and
// the key-name proof.
#include "asiox/context.hpp"
#include "asiox/errors.hpp"
#include "desktopsupport/diagnostics.hpp"
#include "desktopsupport/patterns.hpp"
#include "desktopsupport/report.hpp"
#include "desktopsupport/update.hpp"
#include "keyname/keyname.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <gtest/gtest.h>

namespace vantu {
namespace {

namespace ds = desktopsupport;

TEST(CompareVersion, ComparesGroupByGroup) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Groups compare as numbers, so 1.10 is above 1.9 and 000001 equals 1. Absent groups count as
    // zero, which makes 1.2 equal to 1.2.0.
    const Case cases[] = {
        {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1},   {"1.0.9", "1.0.10", -1}, {"2", "1.99.99", 1},
        {"13", "13.0", 0},   {"12.7", "13.0", -1}, {"000001", "1", 0},      {"999999.0.0", "1", 1},
    };
    for (const auto& c : cases) {
        const long long r = ds::compareVersion(c.a, c.b);
        // Reduces the result to -1, 0 or 1, because only the sign of compareVersion matters here,
        // not its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(Patterns, VersionsAndEvents) {
    for (const char* ok : {"1", "1.2", "1.2.3", "123456.0.999999"}) {
        EXPECT_TRUE(ds::matchesVersion(ok)) << ok;
    }
    // A version has one to three groups of one to six digits, so four groups or seven digits fail.
    // The trailing line feed checks that the pattern must cover the whole string, not stop before
    // a final line end.
    for (const char* bad : {"", "1.", ".1", "1..2", "1.0.0.1", "1234567", "1.a", "1.2\n", " 1"}) {
        EXPECT_FALSE(ds::matchesVersion(bad)) << bad;
    }
    for (const char* ok : {"connected", "pair_failed (timeout)", "a", "x9_ (a_1)"}) {
        EXPECT_TRUE(ds::matchesEvent(ok)) << ok;
    }
    // One letter and 64 more give 65 characters, which is too long for an event name.
    const std::string longName = "a" + std::string(64, 'b');
    for (const std::string& bad : std::vector<std::string>{
             "", "pair_failed(timeout)", "pair_failed (Timeout)", "Connected", "9lives",
             "pair failed", "pair_failed ()", "pair_failed  (x)", "pair_failed (x) ", longName}) {
        EXPECT_FALSE(ds::matchesEvent(bad)) << bad;
    }
    // A receipt is 26 characters from the base 32 alphabet, capital A to Z and 2 to 7.
    EXPECT_TRUE(ds::matchesReceipt("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    EXPECT_TRUE(ds::matchesReceipt("22334455667777ZZZZAAAABBBB"));
    EXPECT_FALSE(ds::matchesReceipt("ABCDEFGHIJKLMNOPQRSTUVWXY"));   // 25
    EXPECT_FALSE(ds::matchesReceipt("ABCDEFGHIJKLMNOPQRSTUVWXY1"));  // 1 is not in base 32
    EXPECT_FALSE(ds::matchesReceipt("abcdefghijklmnopqrstuvwxyz"));
}

TEST(AcceptedEvents, KeepsTheValidOnesAmongTheLastTen) {
    std::vector<std::string> events;
    // With the bad one below, twelve events go in. The last ten are event_2 to event_10 and "Bad
    // Event", and dropping the invalid one leaves nine. Filtering before cutting would give ten,
    // starting at event_1.
    for (int i = 0; i < 11; ++i) {
        events.push_back("event_" + std::to_string(i));
    }
    events.push_back("Bad Event");
    const auto kept = ds::acceptedEvents(events);
    ASSERT_EQ(kept.size(), 9u);
    EXPECT_EQ(kept.front(), "event_2");
    EXPECT_EQ(kept.back(), "event_10");
}

TEST(ValidPublicIP, OnlyGlobalAddressesOutsidePrivateAndSharedRanges) {
    for (const char* ok : {"203.0.113.9", "8.8.8.8", "100.63.255.255", "100.128.0.1", "172.32.0.1",
                           "2001:db8::1", "::ffff:198.51.100.7"}) {
        EXPECT_TRUE(ds::validPublicIP(ok)) << ok;
    }
    for (const char* bad : {"100.64.1.1",
                            "100.127.255.255",
                            "10.0.0.1",
                            "172.16.0.1",
                            "192.168.1.1",
                            "fd00::1",
                            "fc00::1",
                            "::ffff:10.0.0.1",
                            "127.0.0.1",
                            "::1",
                            "0.0.0.0",
                            "::",
                            "255.255.255.255",
                            "224.0.0.1",
                            "ff02::1",
                            "169.254.1.1",
                            "fe80::1",
                            "fe80::1%lo",
                            "01.2.3.4",
                            "1.2.3",
                            "",
                            "example.com",
                            "1.2.3.4 "}) {
        EXPECT_FALSE(ds::validPublicIP(bad)) << bad;
    }
    // validIP asks only for a well-formed address, so a private one passes, but a zone suffix is
    // still refused.
    EXPECT_TRUE(ds::validIP("10.0.0.1"));
    EXPECT_FALSE(ds::validIP("fe80::1%lo"));
}

TEST(Classify, OutcomeWordsOfProbeErrors) {
    asio::io_context io;
    const auto live = asiox::Context::background(io.get_executor());
    // A negative duration puts the deadline in the past, so the context has ended without the test
    // having to wait or run `io`.
    const auto ended = live.withTimeout(std::chrono::seconds(-1));
    using boost::system::errc::make_error_code;
    namespace errc = boost::system::errc;
    struct Case {
        error_code ec;
        const asiox::Context* limit;
        const char* want;
    };
    // An aborted operation counts as a timeout when its context has run out. A name that does not
    // exist is "not_found", whereas a lookup that may succeed later is a plain "error". Codes
    // without a word of their own, such as end of file and TLS failures, also become "error".
    const Case cases[] = {
        {{}, &live, "ok"},
        {asio::error::operation_aborted, &ended, "timeout"},
        {asiox::Error::ioTimeout, &live, "timeout"},
        {make_error_code(errc::timed_out), &live, "timeout"},
        {asio::error::host_not_found, &live, "not_found"},
        {asio::error::host_not_found_try_again, &live, "error"},
        {make_error_code(errc::connection_refused), &live, "connection_refused"},
        {make_error_code(errc::connection_reset), &live, "connection_reset"},
        {make_error_code(errc::network_unreachable), &live, "network_unreachable"},
        {make_error_code(errc::host_unreachable), &live, "network_unreachable"},
        {asio::error::eof, &live, "error"},
        {error_code(1, asio::error::get_ssl_category()), &live, "error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ds::classify(c.ec, *c.limit), c.want) << c.ec.message();
    }
}

TEST(KeyNameProof, FreshNonceEachTimeAndVerifiedOnlyIntact) {
    config::PSKBytes key{};
    key.fill(7);
    // Key and time are the same in both calls, so the differing MACs can only come from the fresh
    // nonce.
    const auto a = keyname::makeProof(key, 1700000000);
    const auto b = keyname::makeProof(key, 1700000000);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.mac, b.mac);
    EXPECT_TRUE(a.Verify(key));
    EXPECT_TRUE(b.Verify(key));
    EXPECT_TRUE(ds::matchesKeyID(a.hint) && ds::matchesKeyID(a.nonce) && ds::matchesHash(a.mac));

    config::PSKBytes other = key;
    // Flipping a single bit of the key is enough to make verification fail.
    other[0] ^= 1;
    EXPECT_FALSE(a.Verify(other));
    // Each attempt below starts again from the intact proof, so a refusal is due to the one field
    // just changed.
    auto tampered = a;
    tampered.time += 1;
    EXPECT_FALSE(tampered.Verify(key));
    tampered = a;
    // The choice between '0' and '1' guarantees a different character whatever the random nonce
    // began with; a fixed replacement would sometimes change nothing.
    tampered.nonce[0] = tampered.nonce[0] == '0' ? '1' : '0';
    EXPECT_FALSE(tampered.Verify(key));
    tampered = a;
    tampered.hint[0] = tampered.hint[0] == '0' ? '1' : '0';
    EXPECT_FALSE(tampered.Verify(key));
    tampered = a;
    // A shortened MAC must be refused, even though its remaining characters are all correct.
    tampered.mac.pop_back();
    EXPECT_FALSE(tampered.Verify(key));
}

}  // namespace
}  // namespace vantu
