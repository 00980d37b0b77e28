/*
 * Checks the stored form of a ProxySnapshot from both sides: encodeSnapshot and decodeSnapshot
 * against each other, against malformed input, and against Python's plistlib as a second reader
 * and writer of the same binary property list. A service's original settings can be a property
 * list of their own, carried as bytes inside the journal, which then takes a second decoding step.
 * The Python tests exchange proxy-backup.plist through a temporary folder and are skipped when
 * havePython() is false.
 */
#include "plist_codec.hpp"
#include "proxy_snapshot.hpp"
#include "python.hpp"
#include "state_files.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tobiri {
namespace {

using testing::havePython;
using testing::python;
using testing::TempFolder;

// The two services cover opposite cases: the first has backed-up settings and no pending URL, the
// second has empty settings and a pending URL. The script in IndependentReaderReadsOurJournal
// repeats these values, so a change here must be made there too.
ProxySnapshot sample() {
    auto backup = encodeBinaryPlist(Value(
        Dictionary{{"HTTPEnable", Value(1)}, {"ExceptionsList", Value(Array{Value("*.local")})}}));
    return ProxySnapshot{
        "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac",
        {{"wifi-id", *backup, std::nullopt},
         {"eth-id", Bytes{}, std::string("http://127.0.0.1:1/AAAAAAAAAAAAAAAA.pac")}}};
}

TEST(Journal, RoundTrips) {
    auto bytes = encodeSnapshot(sample());
    ASSERT_TRUE(bytes.has_value());
    // The length is asserted first because taking begin() + 8 of a shorter buffer would run past
    // its end.
    ASSERT_GE(bytes->size(), 8u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    auto decoded = decodeSnapshot(*bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, sample());
}

TEST(Journal, MalformedJournalsAreDecodeFailures) {
    const std::string missing = "The data couldn't be read because it is missing.";
    const Bytes someData{1, 2};
    struct Case {
        const char* name;
        Value root;
        std::string text;
    };
    // A value of the wrong type is expected to give the same text as an absent one: url set to 1
    // fails just like no url. The array root is the one row that expects plistReadCorruptText.
    const Case cases[] = {
        {"root is an array", Value(Array{}), std::string(plistReadCorruptText)},
        {"no url", Value(Dictionary{{"services", Value(Array{})}}), missing},
        {"url not text", Value(Dictionary{{"url", Value(1)}, {"services", Value(Array{})}}),
         missing},
        {"no services", Value(Dictionary{{"url", Value("u")}}), missing},
        {"entry not a dictionary",
         Value(Dictionary{{"url", Value("u")}, {"services", Value(Array{Value("x")})}}), missing},
        {"entry without original",
         Value(Dictionary{{"url", Value("u")},
                          {"services", Value(Array{Value(Dictionary{{"id", Value("a")}})})}}),
         missing},
        {"original not data",
         Value(Dictionary{{"url", Value("u")},
                          {"services", Value(Array{Value(Dictionary{
                                           {"id", Value("a")}, {"original", Value("text")}})})}}),
         missing},
        {"pending not text",
         Value(Dictionary{
             {"url", Value("u")},
             {"services", Value(Array{Value(Dictionary{{"id", Value("a")},
                                                       {"original", Value(someData)},
                                                       {"pendingPACDisableURL", Value(3)}})})}}),
         missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each root is encoded as a well-formed property list, so the refusal has to come from its
        // structure and not from unreadable bytes.
        auto bytes = encodeBinaryPlist(c.root);
        ASSERT_TRUE(bytes.has_value());
        auto decoded = decodeSnapshot(*bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().errorDescription, c.text);
    }
    // These inputs fail earlier, as property lists: nothing at all, a bare header without content,
    // and the start of an XML file. The failure alone is checked here, not its text.
    for (const Bytes& junk :
         {Bytes{}, Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}, Bytes{'<', '?', 'x', 'm', 'l'}}) {
        EXPECT_FALSE(decodeSnapshot(junk).has_value());
    }
}

TEST(Journal, IndependentReaderReadsOurJournal) {
    if (!havePython()) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    TempFolder tmp;
    auto bytes = encodeSnapshot(sample());
    ASSERT_TRUE(bytes.has_value());
    PosixStateFiles files;
    ASSERT_TRUE(files.writeAtomically(tmp / "proxy-backup.plist", *bytes).has_value());
    // An unset pending URL must be stored as an absent key, while empty original settings must
    // still be written, as zero bytes of data.
    const std::string script = R"(
import plistlib, sys
with open(sys.argv[1] + '/proxy-backup.plist', 'rb') as f:
    data = f.read()
assert data.startswith(b'bplist00')
j = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
assert j['url'] == 'http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac', j
s = j['services']
assert [e['id'] for e in s] == ['wifi-id', 'eth-id']
assert 'pendingPACDisableURL' not in s[0]
assert s[1]['pendingPACDisableURL'] == 'http://127.0.0.1:1/AAAAAAAAAAAAAAAA.pac'
backup = plistlib.loads(s[0]['original'])
assert backup == {'HTTPEnable': 1, 'ExceptionsList': ['*.local']}, backup
assert s[1]['original'] == b''
)";
    EXPECT_EQ(python(script, tmp.path()), 0);
}

TEST(Journal, WeReadAnIndependentWritersJournal) {
    if (!havePython()) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    TempFolder tmp;
    const std::string script = R"(
import plistlib, sys
backup = plistlib.dumps({'ProxyAutoConfigEnable': 1, 'ProxyAutoConfigURLString': 'http://corp/p.pac',
                         'ExceptionsList': ['a', 'b'], 'Ratio': 0.5, 'On': True},
                        fmt=plistlib.FMT_BINARY)
j = {'url': 'http://127.0.0.1:2000/ABCDEFGHIJKLMNOP.pac',
     'services': [{'id': 'A', 'original': backup},
                  {'id': 'B', 'original': b'', 'pendingPACDisableURL': 'http://x'}]}
with open(sys.argv[1] + '/proxy-backup.plist', 'wb') as f:
    plistlib.dump(j, f, fmt=plistlib.FMT_BINARY)
)";
    ASSERT_EQ(python(script, tmp.path()), 0);
    PosixStateFiles files;
    auto bytes = files.read(tmp / "proxy-backup.plist");
    // The result of read is wrapped twice, and both layers must hold a value before the double
    // dereference below.
    ASSERT_TRUE(bytes.has_value() && bytes->has_value());
    auto snapshot = decodeSnapshot(**bytes);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().errorDescription;
    EXPECT_EQ(snapshot->url, "http://127.0.0.1:2000/ABCDEFGHIJKLMNOP.pac");
    ASSERT_EQ(snapshot->services.size(), 2u);
    EXPECT_EQ(snapshot->services[1].pendingPACDisableURL, std::optional<std::string>("http://x"));
    // The settings are still encoded after decodeSnapshot, so they are decoded separately. The
    // values span integer, text, array, real and boolean.
    auto backup = decodePlist(snapshot->services[0].original);
    ASSERT_TRUE(backup.has_value());
    const Dictionary expected{{"ProxyAutoConfigEnable", Value(1)},
                              {"ProxyAutoConfigURLString", Value("http://corp/p.pac")},
                              {"ExceptionsList", Value(Array{Value("a"), Value("b")})},
                              {"Ratio", Value(0.5)},
                              {"On", Value(true)}};
    EXPECT_EQ(*backup, Value(expected));
}

}  // namespace
}  // namespace tobiri
