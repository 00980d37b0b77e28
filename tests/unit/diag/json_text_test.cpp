/*
 * Pins the exact text that the JSON string and timestamp writers append to a buffer. Two small
 * helpers start from an empty string and return what was appended, so tables can compare whole
 * outputs. The string cases cover escaping, UTF-8 repair and a round trip through Boost.JSON; the
 * time cases cover UTC formatting and the trimming of the fraction.
 */
#include "diag/json_text.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using vantu::diag::detail::appendString;
using vantu::diag::detail::appendTime;
using Time = std::chrono::system_clock::time_point;

std::string jsonString(std::string_view s) {
    std::string out;
    appendString(out, s);
    return out;
}

std::string rfc3339(Time t) {
    std::string out;
    appendTime(out, t);
    return out;
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The row with an embedded NUL passes its length, 5, because construction from a bare literal
    // would stop at "nul". DEL (0x7f) goes through unescaped, since JSON demands escapes just for
    // controls below 0x20.
    const Case cases[] = {
        {"", R"("")"},
        {"pair_connected", R"("pair_connected")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\path", R"("C:\\path")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"esc\x1b[0m", R"("esc\u001b[0m")"},
        {"del\x7f", "\"del\x7f\""},
        {"/<>&'", R"("/<>&'")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonString(c.in), c.want) << c.in;
    }
}

TEST(JsonString, KeepsValidUtf8AndReplacesInvalidBytes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"привет", "\"привет\""},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},  // € and an emoji
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"cut\xd0", R"("cut\ufffd")"},                          // truncated two-byte sequence
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\x80", R"("\ufffd")"},                                // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonString(c.in), c.want);
    }
}

TEST(JsonString, EveryByteValueRoundTripsThroughAJsonParser) {
    std::string all;
    // Stops at 0x7f because a lone byte from 0x80 up is invalid UTF-8 and would come back as
    // U+FFFD, not as itself.
    for (int b = 0; b < 0x80; ++b) {
        all.push_back(static_cast<char>(b));
    }
    auto parsed = boost::json::parse(jsonString(all));
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(std::string(parsed.as_string()), all);
}

TEST(Rfc3339Time, UtcWithTrimmedFraction) {
    struct Case {
        Time t;
        std::string want;
    };
    const Time base{1700000000s};
    // Trailing zeros go, and so does the point when nothing is left: 120ms is .120000000 and
    // prints as .12. One nanosecond before the epoch must round down to second 59 with fraction
    // .999999999, not towards zero.
    const Case cases[] = {
        {Time{}, "1970-01-01T00:00:00Z"},
        {base, "2023-11-14T22:13:20Z"},
        {base + 123456789ns, "2023-11-14T22:13:20.123456789Z"},
        {base + 500ms, "2023-11-14T22:13:20.5Z"},
        {base + 1us, "2023-11-14T22:13:20.000001Z"},
        {base + 120ms, "2023-11-14T22:13:20.12Z"},
        {Time{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
        {Time{1709208000s}, "2024-02-29T12:00:00Z"},
        {Time{4102444799s} + 999ms, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339(c.t), c.want);
    }
}

}  // namespace
