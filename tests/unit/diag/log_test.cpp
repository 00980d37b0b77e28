/*
 * Covers the logger from level parsing to bytes in a file. ParseLevel and LevelName are checked as
 * tables; Logger is then driven through an in-memory sink with a fixed clock, so whole lines can
 * be compared. The last group goes through Open, which combines a role, a level text and a path
 * into a logger plus an optional closer, and checks the resulting file. Levels are integers with
 * room between the named ones, so filtering works on numbers and not on names.
 */
#include "diag/log.hpp"

#include "diag/diag.hpp"
#include "diag/errors.hpp"
#include "diag/log_file.hpp"
#include "diag/memory_sink.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vantu::diag;
using namespace vantu::diag::testing;
using Time = std::chrono::system_clock::time_point;

// The quarter second is there to show up in the output as ".25", with trailing zeros trimmed.
const Time fixedTime = Time{1700000000s} + 250ms;

TEST(ParseLevel, AcceptsNamesInAnyCaseWithASignedOffset) {
    struct Case {
        const char* text;
        int want;
    };
    // The result is the named level plus the signed offset: "WARN-1" is 4 - 1 = 3 and "error-16"
    // is 8 - 16 = -8. Offsets are decimal even with a leading zero, so "info+012" is 12 and not
    // octal 10.
    const Case cases[] = {
        {"debug", -4},   {"info", 0},      {"warn", 4},      {"error", 8},  {"DEBUG", -4},
        {"Info", 0},     {"wArN", 4},      {"info+2", 2},    {"WARN-1", 3}, {"error+0", 8},
        {"debug-3", -7}, {"info+012", 12}, {"error-16", -8},
    };
    for (const auto& c : cases) {
        auto level = ParseLevel(c.text);
        ASSERT_TRUE(level) << c.text << ": " << level.error().message();
        EXPECT_EQ(static_cast<int>(*level), c.want) << c.text;
    }
}

TEST(ParseLevel, RejectsEverythingElseWithALogLevelMessage) {
    struct Case {
        const char* text;
        Error want;
    };
    // The part before the sign decides which error comes back: an unknown or missing name gives
    // ErrLevelName, a bad remainder ErrLevelOffset. In "error+2147483647" the offset itself fits a
    // 32-bit int, but adding 8 overflows it, so the sum needs checking as well.
    const Case cases[] = {
        {"verbose", Error::ErrLevelName},
        {"", Error::ErrLevelName},
        {"+2", Error::ErrLevelName},
        {"information", Error::ErrLevelName},
        {" info", Error::ErrLevelName},
        {"info ", Error::ErrLevelName},
        {"warning", Error::ErrLevelName},
        {"info+", Error::ErrLevelOffset},
        {"info-", Error::ErrLevelOffset},
        {"info+x", Error::ErrLevelOffset},
        {"info++2", Error::ErrLevelOffset},
        {"info+-2", Error::ErrLevelOffset},
        {"info+2+2", Error::ErrLevelOffset},
        {"info+2 ", Error::ErrLevelOffset},
        {"info+99999999999", Error::ErrLevelOffset},
        {"error+2147483647", Error::ErrLevelOffset},
    };
    for (const auto& c : cases) {
        auto level = ParseLevel(c.text);
        ASSERT_FALSE(level) << '"' << c.text << '"';
        EXPECT_EQ(level.error(), c.want) << '"' << c.text << '"';
        // rfind with position 0 can match just at the start, so this tests for a prefix.
        EXPECT_EQ(level.error().message().rfind("log level: ", 0), 0u) << level.error().message();
    }
}

TEST(LevelName, NamesTheFourLevelsAndOffsetsFromThem) {
    struct Case {
        int level;
        const char* want;
    };
    // The name is the nearest named level at or below the value, plus the distance: -1 is -4 + 3,
    // hence "DEBUG+3". Below Debug there is no lower name, so -6 becomes "DEBUG-2".
    const Case cases[] = {
        {-4, "DEBUG"}, {0, "INFO"},     {4, "WARN"},     {8, "ERROR"},    {2, "INFO+2"},
        {3, "INFO+3"}, {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {12, "ERROR+4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.want);
    }
}

class LoggerTest : public ::testing::Test {
protected:
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();

    Logger logger(Level level = Level::Debug) {
        return Logger::forSink(sink, "client", level, FixedClock(fixedTime));
    }

    // Builds the start of a line up to the closing quote of the build value, without a comma or
    // brace, so the caller adds the remaining members and the end of the object.
    std::string prefix(const char* level, const char* msg) {
        return std::string(R"({"time":"2023-11-14T22:13:20.25Z","level":")") + level +
               R"(","msg":")" + msg + R"(","role":"client","build":")" + Build() + '"';
    }
};

TEST_F(LoggerTest, WritesMembersInTheirFixedOrder) {
    auto log = logger().with("transport", "video").with("pair", "15d72e8a3dd1bbd7").with("slot", 2);
    // Members from with() come first, in the order they were added, then those of the call. The
    // duration of 1500.9 ms is cut to 1500, and the largest uint64 must print in full, which a
    // detour through a signed integer or a double would spoil.
    log.info("pair_closed", {{"reason", "eof"},
                             {"duration_ms", 1500ms + 900us},
                             {"mux_tx_bytes", std::numeric_limits<std::uint64_t>::max()},
                             {"delta", -5},
                             {"proxy_auth", true},
                             {"gzip", false}});
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0],
              prefix("INFO", "pair_closed") +
                  R"(,"transport":"video","pair":"15d72e8a3dd1bbd7","slot":2,"reason":"eof",)"
                  R"("duration_ms":1500,"mux_tx_bytes":18446744073709551615,"delta":-5,)"
                  R"("proxy_auth":true,"gzip":false})"
                  "\n");
}

TEST_F(LoggerTest, DerivedLoggersDoNotChangeTheirParent) {
    // Two children come from the same parent, so a shared attribute list would show up as a "slot"
    // in the parent's event or a wrong value in a child's.
    auto base = logger().with("transport", "plain");
    auto a = base.with("slot", 0);
    auto b = base.with("slot", 1);
    base.info("client_started");
    a.info("pair_connected");
    b.info("pair_connected");
    auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].contains("slot"));
    EXPECT_EQ(events[1].at("slot"), 0);
    EXPECT_EQ(events[2].at("slot"), 1);
    for (const auto& e : events) {
        EXPECT_EQ(e.at("transport"), "plain");
    }
}

TEST_F(LoggerTest, OneWriteOfOneLinePerEvent) {
    auto log = logger();
    log.debug("a");
    log.info("b", {{"text", "multi\nline"}});
    log.warn("c");
    log.error("d");
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 4u);
    const char* levels[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    auto events = sink->events();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first newline must also be the last character, which proves there is exactly one; a
        // newline inside a value has to be escaped.
        EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1) << lines[i];
        EXPECT_EQ(events[i].at("level"), levels[i]);
    }
    EXPECT_EQ(events[1].at("text"), "multi\nline");
}

TEST_F(LoggerTest, EscapesEveryStringItWrites) {
    auto log = logger().with("quote\"key", "back\\slash");
    // Keys, messages and values all need escaping. The parsed events give back the original text,
    // except for the invalid byte ff, which returns as U+FFFD, encoded ef bf bd.
    log.info("odd\x01msg", {{"ctl", "tab\there\x1f"}, {"bad", "\xff"}});
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("msg"), "odd\x01msg");
    EXPECT_EQ(events[0].at("quote\"key"), "back\\slash");
    EXPECT_EQ(events[0].at("ctl"), "tab\there\x1f");
    EXPECT_EQ(events[0].at("bad"), "\xef\xbf\xbd");
}

TEST_F(LoggerTest, DropsEventsBelowTheLevel) {
    struct Case {
        const char* level;
        std::vector<std::string> written;
    };
    // "WARN-4" equals 0 and so behaves like "info". "error+1" is 9, above the highest event logged
    // here (8), so nothing is written.
    const Case cases[] = {
        {"debug", {"DEBUG", "INFO", "INFO+2", "WARN", "ERROR"}},
        {"info", {"INFO", "INFO+2", "WARN", "ERROR"}},
        {"info+2", {"INFO+2", "WARN", "ERROR"}},
        {"warn", {"WARN", "ERROR"}},
        {"WARN-4", {"INFO", "INFO+2", "WARN", "ERROR"}},
        {"error+0", {"ERROR"}},
        {"error+1", {}},
    };
    for (const auto& c : cases) {
        // The sink is shared by the rows, so without this the events of earlier rows would be
        // counted again.
        sink->clear();
        auto log = Logger::forSink(sink, "client", *ParseLevel(c.level), FixedClock(fixedTime));
        log.debug("e");
        log.info("e");
        // Level 2 has no method of its own, so it goes through log() to show that in-between
        // values are filtered by number.
        log.log(static_cast<Level>(2), "e");
        log.warn("e");
        log.error("e");
        std::vector<std::string> written;
        for (const auto& e : sink->events()) {
            written.emplace_back(e.at("level").as_string());
        }
        EXPECT_EQ(written, c.written) << c.level;
    }
}

TEST_F(LoggerTest, DroppedEventsDoNoWork) {
    int clockReads = 0;
    // The clock counts its calls, which shows that a dropped event does not even read the time: 0
    // after the skipped info, 1 after the warn.
    auto log = Logger::forSink(sink, "client", Level::Warn, [&clockReads] {
        ++clockReads;
        return fixedTime;
    });
    EXPECT_FALSE(log.enabled(Level::Info));
    EXPECT_TRUE(log.enabled(Level::Warn));
    log.info("skipped", {{"k", "v"}});
    EXPECT_EQ(clockReads, 0);
    EXPECT_TRUE(sink->lines().empty());
    log.warn("kept");
    EXPECT_EQ(clockReads, 1);
}

TEST_F(LoggerTest, DefaultLoggerDiscards) {
    // A logger without a sink is valid to use: calls and with() do nothing harmful, and enabled()
    // is false even for Error. Passing a null sink to forSink gives the same answer.
    Logger none;
    EXPECT_FALSE(none.enabled(Level::Error));
    none.error("nothing", {{"k", 1}});
    none.with("k", "v").error("nothing");
    Logger nullSink = Logger::forSink(nullptr, "client", Level::Debug);
    EXPECT_FALSE(nullSink.enabled(Level::Error));
}

TEST_F(LoggerTest, TimeIsUtcWhateverTheLocalZone) {
    const char* old = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer that getenv returned. In the
    // POSIX form the sign is reversed, so "NPT-5:45" is 5:45 ahead of UTC and a local time would
    // clearly differ.
    std::string saved = old ? old : "";
    ::setenv("TZ", "NPT-5:45", 1);
    ::tzset();
    logger().info("fixed");
    // Passes no clock, so this event carries the real time and just its shape can be checked
    // below.
    Logger::forSink(sink, "client", Level::Info).info("now");
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("time"), "2023-11-14T22:13:20.25Z");
    std::string now(events[1].at("time").as_string());
    EXPECT_EQ(now.back(), 'Z');
    // The shortest form, "2023-11-14T22:13:20Z", has 20 characters with the T at index 10; the
    // size test keeps the index in range if the text is shorter.
    EXPECT_EQ(now.size() >= 20u ? now[10] : '?', 'T');
}

TEST(AttrValue, ConvertsToTheJsonKindItLooksLike) {
    // A string literal is a pointer, and a pointer converts to bool by a standard conversion, so a
    // careless constructor set would store true here.
    EXPECT_TRUE(std::holds_alternative<std::string>(AttrValue("text")));
    EXPECT_TRUE(std::holds_alternative<std::string>(AttrValue(std::string_view("text"))));
    EXPECT_TRUE(std::holds_alternative<bool>(AttrValue(true)));
    EXPECT_EQ(std::get<std::int64_t>(AttrValue(-3)), -3);
    EXPECT_EQ(std::get<std::int64_t>(AttrValue(static_cast<short>(7))), 7);
    // Unsigned types keep their own alternative, so values above the int64 range stay intact.
    EXPECT_EQ(std::get<std::uint64_t>(AttrValue(7u)), 7u);
    EXPECT_EQ(std::get<std::uint64_t>(AttrValue(std::size_t{9})), 9u);
    // Durations become whole milliseconds, rounded towards zero: 2,999,999 ns is 2, not 3.
    EXPECT_EQ(std::get<std::int64_t>(AttrValue(std::chrono::nanoseconds(2'999'999))), 2);
    EXPECT_EQ(std::get<std::int64_t>(AttrValue(3s)), 3000);
    // These types must fail to compile rather than convert silently, for instance a char to a
    // number or an int pointer to bool.
    static_assert(!std::is_constructible_v<AttrValue, double>);
    static_assert(!std::is_constructible_v<AttrValue, char>);
    static_assert(!std::is_constructible_v<AttrValue, const int*>);
}

class OpenTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("client.log");
};

TEST_F(OpenTest, FileLogIsPrivateFilteredAndClosable) {
    // Under the common umask 022 an ordinary new file would be readable by others, so 0600 below
    // has to come from the log itself.
    mode_t old = ::umask(022);
    auto opened = Open("client", "warn", path);
    ::umask(old);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_NE(opened->closer, nullptr);
    EXPECT_EQ(fileMode(path), 0600u);

    opened->logger.info("pair_connected");
    opened->logger.warn("pair_connect_failed", {{"reason", "timeout"}});
    // Close gives up the file but not the logger: the error logged next must reopen the path, pass
    // the permission check and append.
    EXPECT_FALSE(opened->closer->Close());
    // The logger outlives the closer's Close: a late event opens the file again.
    opened->logger.error("proxy_serve_failed");

    std::string text = readFile(path);
    EXPECT_EQ(text.find("pair_connected"), std::string::npos);
    EXPECT_NE(text.find(R"("msg":"pair_connect_failed","role":"client","build":")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("level":"ERROR","msg":"proxy_serve_failed")"), std::string::npos);
    // Two lines remain: the warn written before Close and the error after it. The info was below
    // the level.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(OpenTest, RefusesAnExistingFileThatOthersCanRead) {
    {
        std::ofstream out(path);
        out << "old\n";
    }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto opened = Open("client", "info", path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "diagnostic log must be a regular file accessible only to its owner");
    EXPECT_EQ(readFile(path), "old\n");
}

TEST_F(OpenTest, RejectsAnUnknownLevelBeforeTouchingTheFile) {
    auto opened = Open("client", "verbose", path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message().rfind("log level: ", 0), 0u);
    // The level is parsed before the file is opened, so a bad setting leaves no empty log behind.
    EXPECT_FALSE(exists(path));
}

TEST_F(OpenTest, StandardErrorHasNoCloser) {
    auto opened = Open("client", "error+1", "");
    ASSERT_TRUE(opened);
    // The closer may be null, so callers have to test it before calling Close.
    EXPECT_EQ(opened->closer, nullptr);
    // "error+1" is 8 + 1 = 9, so level 9 passes while Error itself, at 8, is dropped.
    EXPECT_TRUE(opened->logger.enabled(static_cast<Level>(9)));
    EXPECT_FALSE(opened->logger.enabled(Level::Error));
}

TEST_F(OpenTest, OversizedEventIsSwallowedAndLeavesTheFileAlone) {
    auto opened = Open("client", "info", path);
    ASSERT_TRUE(opened);
    opened->logger.info("small");
    const std::string before = readFile(path);
    // The value alone has MaxEventSize bytes, so with its key, the time and the other members the
    // line is sure to pass the limit. The failed write does not reach the caller; it shows just in
    // the unchanged file.
    opened->logger.info("huge", {{"blob", std::string(LogFile::MaxEventSize, 'x')}});
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(exists(path + ".1"));
}

}  // namespace
