// Reading the desktop application's requests strictly and the service's answers leniently,
// and writing answers in the indented form.
#include "desktopsupport/json_io.hpp"
#include "desktopsupport/report.hpp"
#include "desktopsupport/update.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace vantu {
namespace {

namespace ds = desktopsupport;

struct DecodeCase {
    const char* name;
    std::string input;
    // Largest accepted input in bytes, counting white space around the value too.
    std::size_t limit;
    bool ok;
    error_code want;  // checked when set
};

TEST(DecodeInput, ReadsOneRequestStrictly) {
    // A default error_code is false in a condition, so cases using it skip the comparison of codes
    // below. They still have to fail, because their `ok` is false.
    const error_code any;
    // The limit is inclusive: {"version":"1"} is 15 bytes and passes with a limit of 15, while one
    // trailing blank makes it 16 and is refused for size, although white space after the value is
    // otherwise allowed.
    const DecodeCase cases[] = {
        {"exact", R"({"version":"1.2","os":"14"})", 1024, true, {}},
        {"trailing line feed", "{\"version\":\"1.2\",\"os\":\"14\"}\n", 1024, true, {}},
        {"names without regard to case", R"({"VERSION":"1.2","Os":"14"})", 1024, true, {}},
        {"null leaves a field empty", R"({"version":null,"os":"14"})", 1024, true, {}},
        {"unknown member", R"({"version":"1.2","os":"14","arch":"x"})", 1024, false,
         ds::Error::errUnknownField},
        {"second value", R"({"version":"1.2","os":"14"}{})", 1024, false,
         ds::Error::ErrUnexpectedData},
        {"text after the value", "{\"version\":\"1.2\"} x", 1024, false,
         ds::Error::ErrUnexpectedData},
        {"number for text", R"({"version":1.2})", 1024, false, ds::Error::errJSONType},
        {"not an object", R"(["1.2"])", 1024, false, ds::Error::errJSONType},
        {"cut short", R"({"version":"1.2")", 1024, false, any},
        {"empty", "", 1024, false, any},
        {"exactly the limit", R"({"version":"1"})", 15, true, {}},
        {"one byte over the limit", R"({"version":"1"} )", 15, false,
         ds::Error::ErrPayloadTooLarge},
    };
    for (const auto& c : cases) {
        ds::UpdateRequest req;
        const error_code ec = ds::DecodeInput(c.input, c.limit, req);
        // DecodeInput returns an error code, so success is the false value and has to be negated
        // to compare with `ok`.
        EXPECT_EQ(!ec, c.ok) << c.name << ": " << ec.message();
        if (c.want) {
            EXPECT_EQ(ec, c.want) << c.name;
        }
    }
    // The table checks only the outcome. This repeats the mixed-case input to show that the values
    // really reach the matching fields.
    ds::UpdateRequest req;
    ASSERT_FALSE(ds::DecodeInput(R"({"VERSION":"1.2","Os":"14"})", 1024, req));
    EXPECT_EQ(req.version, "1.2");
    EXPECT_EQ(req.os, "14");
}

TEST(DecodeInput, IntegersMustBeWholeAndFit) {
    // The spelling counts, not just the value: 3.0 and 3e0 are whole numbers but are refused,
    // while -0 is accepted. 9223372036854775807 is the largest signed 64-bit integer, so adding
    // one must fail rather than wrap or round.
    const std::pair<const char*, bool> cases[] = {
        {R"({"interfaces":3})", true},
        {R"({"interfaces":-0})", true},
        {R"({"interfaces":3.0})", false},
        {R"({"interfaces":3e0})", false},
        {R"({"interfaces":"3"})", false},
        {R"({"interfaces":9223372036854775807})", true},
        {R"({"interfaces":9223372036854775808})", false},
    };
    for (const auto& [input, ok] : cases) {
        ds::Report r;
        EXPECT_EQ(!ds::DecodeInput(input, ds::MaxReportBytes, r), ok) << input;
    }
}

TEST(DecodeLenient, IgnoresUnknownMembersAndWhatFollows) {
    ds::Manifest m;
    // One input covers three allowances: an unknown member, null for a list, and text after the
    // closing brace. DecodeInput refuses the first and the last of these.
    EXPECT_FALSE(ds::decodeLenient(R"({"schema":1,"extra":[1,2],"artifacts":null} trailing)",
                                   ds::maxManifestBytes, m));
    EXPECT_EQ(m.schema, 1);
    // Blanks alone hold no JSON value either, so this also shows that the size error takes
    // precedence over a syntax error.
    EXPECT_EQ(
        ds::decodeLenient(std::string(ds::maxManifestBytes + 1, ' '), ds::maxManifestBytes, m),
        ds::Error::ErrPayloadTooLarge);
    // Types still have to fit.
    EXPECT_EQ(ds::decodeLenient(R"({"schema":"1"})", ds::maxManifestBytes, m),
              ds::Error::errJSONType);
}

TEST(WriteIndented, TwoSpacesPerLevelAndALineFeed) {
    // The sample mixes filled and empty containers because they are laid out differently: {} and
    // [] stay on one line, while filled ones put each element on its own line.
    const auto v = boost::json::parse(R"({"a":1,"b":[true,null,"x"],"c":{},"d":[],"e":{"f":"g"}})");
    EXPECT_EQ(ds::writeIndented(v),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    true,\n"
              "    null,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": [],\n"
              "  \"e\": {\n"
              "    \"f\": \"g\"\n"
              "  }\n"
              "}\n");
    // A bare scalar at the top level gets the closing line feed as well.
    EXPECT_EQ(ds::writeIndented(nullptr), "null\n");
}

}  // namespace
}  // namespace vantu
