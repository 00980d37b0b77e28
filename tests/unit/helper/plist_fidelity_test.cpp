// Property lists written by an independent writer (Python's plistlib) come back from our
// reader and writer byte for byte, and what we write reads back to the same values there.
#include "odd_values.hpp"
#include "plist_codec.hpp"
#include "python.hpp"
#include "state_files.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace tobiri {
namespace {

using testing::havePython;
using testing::oddValuesPython;
using testing::python;
using testing::TempFolder;

// Python writes four files, the codec decodes and re-encodes each in its own format, and Python
// then loads the results. Byte equality proves that nothing was lost or reordered, and the second
// Python run checks the values independently of the C++ reader.
TEST(PlistFidelity, IndependentFilesRoundTripByteForByte) {
    if (!havePython()) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    // Both Python runs and the C++ code exchange files through this folder, so it has to live
    // until the end of the test.
    TempFolder tmp;
    ASSERT_EQ(python(oddValuesPython + R"PY(
d = sys.argv[1]
for xml in (False, True):
    ext = '.xml' if xml else '.bplist'
    dump(odd(xml), d + '/odd' + ext, xml)
    dump(preferences(xml), d + '/prefs' + ext, xml)
)PY",
                     tmp.path()),
              0);
    PosixStateFiles files;
    for (const char* name : {"odd.bplist", "odd.xml", "prefs.bplist", "prefs.xml"}) {
        SCOPED_TRACE(name);
        auto bytes = files.read(tmp / name);
        // Reading has two layers: the read itself must succeed, and the optional inside it must
        // hold the bytes of an existing file.
        ASSERT_TRUE(bytes && *bytes);
        // Filled in by decodePlist with the format it detected, then handed to encodePlist so that
        // the file is rewritten in the form it came in.
        PlistFormat format{};
        auto value = decodePlist(**bytes, &format);
        ASSERT_TRUE(value.has_value()) << value.error().errorDescription;
        EXPECT_EQ(format,
                  std::string(name).ends_with(".xml") ? PlistFormat::XML : PlistFormat::Binary);
        auto again = encodePlist(*value, format);
        ASSERT_TRUE(again.has_value());
        // Comparing inside EXPECT_TRUE keeps a failure to one short message instead of a dump of
        // both byte arrays.
        EXPECT_TRUE(*again == **bytes) << "rewritten file differs";
        // The prefix keeps Python's originals intact and gives the names that the second script
        // opens, for example ours-odd.xml.
        ASSERT_TRUE(files.writeAtomically(tmp / ("ours-" + std::string(name)), *again));
    }
    // The independent reader sees the same values in what we wrote.
    EXPECT_EQ(python(oddValuesPython + R"PY(
d = sys.argv[1]
for xml in (False, True):
    ext = '.xml' if xml else '.bplist'
    for name, value in (('odd', odd(xml)), ('prefs', preferences(xml))):
        with open(d + '/ours-' + name + ext, 'rb') as f:
            assert plistlib.load(f) == value, name + ext
)PY",
                     tmp.path()),
              0);
}

// The reverse direction: values built in C++ are written as binary and judged by Python's reader,
// then decoded again here.
TEST(PlistFidelity, OurValuesReadBackExactlyElsewhere) {
    if (!havePython()) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    TempFolder tmp;
    // Strings with a zero byte need the explicit length 4, since a plain literal would end at the
    // zero. Dates count seconds from 2001-01-01 UTC: 737190489 is 8532 days and 25689 seconds,
    // thus 2024-05-12 07:08:09, and -3187296000 is exactly 36890 days earlier, thus 1900-01-01.
    const Dictionary values{
        {"max", Value(std::uint64_t{18446744073709551615u})},
        {"big", Value(std::uint64_t{1} << 63)},
        {"min", Value(std::int64_t{INT64_MIN})},
        {std::string("k\0ey", 4), Value(std::string("v\0al", 4))},
        {"micro", Value(Date{737190489.123457})},
        {"old", Value(Date{-3187296000.0})},
    };
    PosixStateFiles files;
    auto binary = encodePlist(Value(values), PlistFormat::Binary);
    ASSERT_TRUE(binary.has_value());
    ASSERT_TRUE(files.writeAtomically(tmp / "ours.bplist", *binary));
    EXPECT_EQ(python(R"PY(
import datetime, plistlib, struct, sys
v = plistlib.load(open(sys.argv[1] + '/ours.bplist', 'rb'))
assert v['max'] == 2**64 - 1 and v['big'] == 2**63 and v['min'] == -2**63, v
assert v['k\x00ey'] == 'v\x00al', v
assert v['micro'] == datetime.datetime(2024, 5, 12, 7, 8, 9, 123457), v['micro']
assert v['old'] == datetime.datetime(1900, 1, 1), v['old']
)PY",
                     tmp.path()),
              0);
    // Python's asserts cover the foreign reader; this covers our own, including that integers
    // above INT64_MAX come back equal.
    auto back = decodePlist(*binary);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Value(values));
}

TEST(PlistFidelity, ValuesXMLCannotCarryAreRefusedNotChanged) {
    // Each value is tried alone in an otherwise plain dictionary, so one refusal cannot hide
    // behind another: a zero byte, a UID, a date far out of range, a control character and a byte
    // that is not valid UTF-8.
    for (const Value& v : {Value(std::string("a\0b", 3)), Value(Uid{1}), Value(Date{1e300}),
                           Value(std::string("\x01")), Value(std::string("\xff"))}) {
        EXPECT_FALSE(encodePlist(Value(Dictionary{{"k", v}}), PlistFormat::XML).has_value());
    }
    // A carriage return survives as a character reference.
    const Value cr(Dictionary{{"k", Value("a\r\nb\rc")}});
    // XML parsers turn a literal "\r\n" or a lone "\r" into "\n", so unescaped text would come
    // back changed without any error.
    auto xml = encodePlist(cr, PlistFormat::XML);
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(decodePlist(*xml).value(), cr);
}

}  // namespace
}  // namespace tobiri
