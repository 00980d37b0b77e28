/*
 * Checks how a proxy configuration is switched to a local PAC address and later put back. Most
 * cases follow one path: replacing() turns a dictionary into the new configuration plus an encoded
 * backup, the test may change that configuration as a user would, and restoring() merges the
 * backup into it. The outer result of restoring() tells of errors, while the optional inside it is
 * empty when there is nothing to write. The remaining tests cover entries that carry a pending
 * address, unreadable backups and the reading of enable flags.
 */
#include "pac_settings.hpp"

#include "plist_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tobiri {
namespace {

using namespace ProxyKeys;

const std::string pacURL = "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";

// Builds the configuration expected after a switch-over: every other proxy switch is 0, the PAC
// switch is 1 with pacURL, and the script and exception list are gone. Keys passed in keep that
// are not among these survive, which is how a case states that HTTPProxy and HTTPPort stay.
Dictionary installed(Dictionary keep = {}) {
    Dictionary d = std::move(keep);
    for (const auto* key :
         {&kSCPropNetProxiesHTTPEnable, &kSCPropNetProxiesHTTPSEnable,
          &kSCPropNetProxiesSOCKSEnable, &kSCPropNetProxiesProxyAutoDiscoveryEnable,
          &kSCPropNetProxiesFTPEnable, &kSCPropNetProxiesGopherEnable, &kSCPropNetProxiesRTSPEnable,
          &kSCPropNetProxiesExcludeSimpleHostnames}) {
        d.insert_or_assign(*key, Value(0));
    }
    d.insert_or_assign(kSCPropNetProxiesProxyAutoConfigEnable, Value(1));
    d.insert_or_assign(kSCPropNetProxiesProxyAutoConfigURLString, Value(pacURL));
    d.erase(kSCPropNetProxiesProxyAutoConfigJavaScript);
    d.erase(kSCPropNetProxiesExceptionsList);
    return d;
}

// A backup that does not decode records a failure here and yields an empty dictionary, so the
// caller's comparison can still run without dereferencing an absent value.
Dictionary backupOf(const Bytes& bytes) {
    auto decoded = decodePlist(bytes);
    EXPECT_TRUE(decoded.has_value());
    return decoded && decoded->is<Dictionary>() ? *decoded->get<Dictionary>() : Dictionary{};
}

// Only the enable flag is a key the switch-over writes, so the backup of this dictionary holds
// that one entry; host and port stay in the configuration itself.
const Dictionary manualHTTP{{kSCPropNetProxiesHTTPEnable, Value(1)},
                            {"HTTPProxy", Value("10.0.0.1")},
                            {"HTTPPort", Value(8080)}};
// Both keys are touched, one deleted and one set to 0, so the backup equals the whole dictionary.
const Dictionary withExceptions{
    {kSCPropNetProxiesExceptionsList, Value(Array{Value("*.local"), Value("169.254/16")})},
    {kSCPropNetProxiesExcludeSimpleHostnames, Value(1)}};
// All three keys are overwritten or deleted by the switch-over, so here too the backup is the full
// original.
const Dictionary formerPAC{{kSCPropNetProxiesProxyAutoConfigEnable, Value(1)},
                           {kSCPropNetProxiesProxyAutoConfigURLString, Value("http://corp/p.pac")},
                           {kSCPropNetProxiesProxyAutoConfigJavaScript, Value("function(){}")}};

struct ReplaceCase {
    const char* name;
    Dictionary current;
    Dictionary expected;
    Dictionary backup;
};

TEST(PACSettings, ReplacingWritesTheInstallationAndBacksUpOnlyTouchedKeys) {
    const ReplaceCase cases[] = {
        {"empty", {}, installed(), {}},
        {"manual HTTP keeps host and port",
         manualHTTP,
         installed({{"HTTPProxy", Value("10.0.0.1")}, {"HTTPPort", Value(8080)}}),
         {{kSCPropNetProxiesHTTPEnable, Value(1)}}},
        {"exceptions are deleted", withExceptions, installed(), withExceptions},
        {"former PAC", formerPAC, installed(), formerPAC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = PACSettings(pacURL).replacing(c.current);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->configuration, c.expected);
        EXPECT_EQ(backupOf(r->backup), c.backup);
    }
}

// The change is applied to the configuration that replacing() produced, not to the original. An
// expected value of nullopt means that restoring succeeds but leaves the service alone; an empty
// Dictionary means that it must be written back as empty.
struct RestoreCase {
    const char* name;
    Dictionary original;
    std::function<void(Dictionary&)> userChange;
    std::optional<Dictionary> expected;
};

TEST(PACSettings, RestoringPutsBackOnlyWhatTheSwitchOverStillOwns) {
    auto none = [](Dictionary&) {};
    const RestoreCase cases[] = {
        {"empty returns to empty, absent keys deleted", {}, none, Dictionary{}},
        {"manual HTTP returns", manualHTTP, none, manualHTTP},
        {"exception list returns", withExceptions, none, withExceptions},
        {"former PAC and script return", formerPAC, none, formerPAC},
        {"user set another PAC URL: left alone", manualHTTP,
         [](Dictionary& d) { d[kSCPropNetProxiesProxyAutoConfigURLString] = Value("http://x/y"); },
         std::nullopt},
        {"user removed the PAC URL: left alone", manualHTTP,
         [](Dictionary& d) { d.erase(kSCPropNetProxiesProxyAutoConfigURLString); }, std::nullopt},
        {"user enabled HTTP: it stays on, the rest returns", withExceptions,
         [](Dictionary& d) { d[kSCPropNetProxiesHTTPEnable] = Value(1); },
         [] {
             // The switch-over had set HTTPEnable to 0, so a 1 found there belongs to the user and
             // stays, although the original had no such key. The exception list and
             // ExcludeSimpleHostnames still return from the backup.
             Dictionary d = withExceptions;
             d[kSCPropNetProxiesHTTPEnable] = Value(1);
             return d;
         }()},
        {"user set a new exception list: it stays", withExceptions,
         [](Dictionary& d) { d[kSCPropNetProxiesExceptionsList] = Value(Array{Value("a")}); },
         [] {
             // The switch-over deleted this key, so its mere presence marks a user's value.
             // ExcludeSimpleHostnames is still the installed 0 and goes back to 1.
             Dictionary d = withExceptions;
             d[kSCPropNetProxiesExceptionsList] = Value(Array{Value("a")});
             return d;
         }()},
        {"numbers compare by value: 1.0 and true count as 1", manualHTTP,
         [](Dictionary& d) {
             // 1.0 equals the installed 1 and false equals the installed 0, so both keys still
             // count as owned. PAC and HTTPS flags were absent from manualHTTP and are therefore
             // removed again.
             d[kSCPropNetProxiesProxyAutoConfigEnable] = Value(1.0);
             d[kSCPropNetProxiesHTTPSEnable] = Value(false);
         },
         manualHTTP},
        {"a text never equals a number",
         {},
         [](Dictionary& d) { d[kSCPropNetProxiesSOCKSEnable] = Value("0"); },
         Dictionary{{kSCPropNetProxiesSOCKSEnable, Value("0")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PACSettings settings(pacURL);
        auto r = settings.replacing(c.original);
        ASSERT_TRUE(r.has_value());
        Dictionary current = r->configuration;
        c.userChange(current);
        // The entry holds the service id, the backup and no pending address, which selects the
        // ordinary restore from the backup.
        auto restored = settings.restoring(current, {"svc", r->backup, std::nullopt});
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(*restored, c.expected);
    }
}

TEST(PACSettings, PendingDisableSwitchesOffOnlyAnEnabledMatchingService) {
    const PACSettings settings(pacURL);
    const std::string pending = "http://127.0.0.1:4000/AAAAAAAAAAAAAAAA.pac";
    // This entry has an empty backup and carries its own address, which differs from the one
    // settings was built with. The match must be made against the address in the entry.
    const ProxySnapshot::Service entry{"svc", {}, pending};
    Dictionary current{{kSCPropNetProxiesProxyAutoConfigURLString, Value(pending)},
                       {kSCPropNetProxiesProxyAutoConfigEnable, Value(1)},
                       {"HTTPProxy", Value("h")}};
    auto on = settings.restoring(current, entry);
    ASSERT_TRUE(on.has_value() && on->has_value());
    // Only the enable flag drops to 0; the address and the unrelated HTTPProxy stay as they were.
    Dictionary expected = current;
    expected[kSCPropNetProxiesProxyAutoConfigEnable] = Value(0);
    EXPECT_EQ(**on, expected);

    // With the flag already 0 there is nothing to switch off, so the result is a success without a
    // configuration to write.
    current[kSCPropNetProxiesProxyAutoConfigEnable] = Value(0);
    auto off = settings.restoring(current, entry);
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->has_value());
}

TEST(PACSettings, RestoringReportsBadBackups) {
    const PACSettings settings(pacURL);
    // The installed configuration still holds pacURL, so restoring does not stop early at a
    // foreign address and has to read the backup.
    const Dictionary current = installed();
    auto garbage = settings.restoring(current, {"svc", Bytes{'n', 'o', 'p', 'e'}, std::nullopt});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().errorDescription, plistReadCorruptText);

    // A well-formed property list whose root is an array gets past the decoder and must fail on
    // its type, with a different text from the one for corrupt bytes.
    auto array = encodeBinaryPlist(Value(Array{Value(1)}));
    ASSERT_TRUE(array.has_value());
    auto notDict = settings.restoring(current, {"svc", *array, std::nullopt});
    ASSERT_FALSE(notDict.has_value());
    EXPECT_EQ(notDict.error().errorDescription, "Не удалось прочитать прежние настройки прокси");
}

// A number counts as enabled when it is not zero, so 2.5 and true pass. The text "1" and an absent
// key read as disabled.
TEST(PACSettings, IsEnabledReadsNumbersOnly) {
    const Dictionary d{
        {"a", Value(1)}, {"b", Value(0)}, {"c", Value("1")}, {"d", Value(true)}, {"e", Value(2.5)}};
    EXPECT_TRUE(PACSettings::isEnabled("a", d));
    EXPECT_FALSE(PACSettings::isEnabled("b", d));
    EXPECT_FALSE(PACSettings::isEnabled("c", d));
    EXPECT_TRUE(PACSettings::isEnabled("d", d));
    EXPECT_TRUE(PACSettings::isEnabled("e", d));
    EXPECT_FALSE(PACSettings::isEnabled("missing", d));
}

}  // namespace
}  // namespace tobiri
