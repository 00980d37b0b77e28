/*
 * Runs command lines through a FlagSet and checks the variables bound to it, the arguments left
 * over, the error text and the usage text. Flags are registered with the address of a variable, so
 * Parse returns an outcome and a message while the values land in the Fixture. Each table row gets
 * its own Fixture, as a parse changes both the set and the variables. ParseCommandLine sits on top
 * and turns the outcome into printed text and an exit status, or no status when the program should
 * go on.
 */
#include "flags/flag_set.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vantu::flags {
namespace {

// One flag of each kind, as a tool defines them.
struct Fixture {
    FlagSet set{"tool"};
    std::string s;
    std::int64_t n = 0;
    std::uint64_t u = 0;
    bool b = false;
    // Starts with content so that leftovers show: a command line without -l must end with an empty
    // list.
    std::vector<std::string> l{"stale"};

    Fixture() {
        set.String("s", &s, "def", "a string");
        set.Int("n", &n, 7, "a number");
        set.Uint("u", &u, 0, "a count");
        set.Bool("b", &b, false, "a switch");
        set.Strings("l", &l, "a repeatable value");
    }
};

TEST(FlagSet, ParsesValuesAndStopsWhereTheFlagsEnd) {
    struct Case {
        std::vector<std::string> args;
        std::string s;
        std::int64_t n;
        std::uint64_t u;
        bool b;
        std::vector<std::string> rest;
    };
    constexpr auto minInt = std::numeric_limits<std::int64_t>::min();
    constexpr auto maxUint = std::numeric_limits<std::uint64_t>::max();
    // 0x1_0 is hexadecimal 10 with a digit separator, so 16; 0b11 is 3 and -0o17 is -15. A switch
    // takes a value only after "=", so "-b false" sets b to true and parsing stops at "false",
    // leaving three arguments. "--" is dropped from the rest, while a lone "-" stays in it.
    const Case cases[] = {
        {{}, "def", 7, 0, false, {}},
        {{"-s", "v", "--n=0x1_0", "-b", "-u", "0b11"}, "v", 16, 3, true, {}},
        {{"-s=", "-n", "-0o17", "-b=false"}, "", -15, 0, false, {}},
        {{"-b", "false", "-s", "x"}, "def", 7, 0, true, {"false", "-s", "x"}},
        {{"--", "-s", "x"}, "def", 7, 0, false, {"-s", "x"}},
        {{"-", "-s", "x"}, "def", 7, 0, false, {"-", "-s", "x"}},
        {{"-u", "18446744073709551615", "-n=-9223372036854775808"},
         "def",
         minInt,
         maxUint,
         false,
         {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto r = f.set.Parse(c.args);
        EXPECT_EQ(r.Result, FlagSet::Outcome::Ok) << r.Message;
        EXPECT_EQ(f.s, c.s);
        EXPECT_EQ(f.n, c.n);
        EXPECT_EQ(f.u, c.u);
        EXPECT_EQ(f.b, c.b);
        EXPECT_EQ(f.set.Args(), c.rest);
    }
    Fixture f;
    ASSERT_EQ(f.set.Parse(std::vector<std::string>{"-s", "def"}).Result, FlagSet::Outcome::Ok);
    EXPECT_TRUE(f.set.IsSet("s"));  // given, although equal to the default
    EXPECT_FALSE(f.set.IsSet("n"));
}

TEST(FlagSet, RepeatedFlagKeepsEveryValueInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> l;
    };
    // An empty value still counts, so "-l=" adds "" to the list, and -l after "--" is no longer a
    // flag.
    const Case cases[] = {
        {{}, {}},
        {{"-l", "a"}, {"a"}},
        {{"-l=b", "-s", "x", "--l", "a", "-l="}, {"b", "a", ""}},
        {{"-l", "a", "--", "-l", "b"}, {"a"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_EQ(f.set.Parse(c.args).Result, FlagSet::Outcome::Ok);
        EXPECT_EQ(f.l, c.l);
        EXPECT_EQ(f.set.IsSet("l"), !c.l.empty());
    }
    Fixture f;
    EXPECT_EQ(f.set.Parse(std::vector<std::string>{"-l"}).Message, "flag needs an argument: -l");
}

TEST(FlagSet, ReportsMalformedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        FlagSet::Outcome outcome;
        std::string message;
    };
    // Bad digits and values outside 64 bits have different messages. The word after -u is taken as
    // its value even if it starts with a dash, so "-1" is a parse error and not an unknown flag.
    // The tab after "yes" comes back escaped.
    const Case cases[] = {
        {{"-h"}, FlagSet::Outcome::Help, ""},
        {{"--help=1"}, FlagSet::Outcome::Help, ""},
        {{"-x"}, FlagSet::Outcome::Error, "flag provided but not defined: -x"},
        {{"-s"}, FlagSet::Outcome::Error, "flag needs an argument: -s"},
        {{"-n", "08"}, FlagSet::Outcome::Error, "invalid value \"08\" for flag -n: parse error"},
        {{"-n=1__0"}, FlagSet::Outcome::Error, "invalid value \"1__0\" for flag -n: parse error"},
        {{"-n=9223372036854775808"},
         FlagSet::Outcome::Error,
         "invalid value \"9223372036854775808\" for flag -n: value out of range"},
        {{"-b=yes\t"},
         FlagSet::Outcome::Error,
         "invalid boolean value \"yes\\t\" for -b: parse error"},
        {{"-u", "-1"}, FlagSet::Outcome::Error, "invalid value \"-1\" for flag -u: parse error"},
        {{"-u=18446744073709551616"},
         FlagSet::Outcome::Error,
         "invalid value \"18446744073709551616\" for flag -u: value out of range"},
        {{"---s=x"}, FlagSet::Outcome::Error, "bad flag syntax: ---s=x"},
        {{"-=x"}, FlagSet::Outcome::Error, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto r = f.set.Parse(c.args);
        EXPECT_EQ(r.Result, c.outcome) << c.args.front();
        EXPECT_EQ(r.Message, c.message) << c.args.front();
    }
}

TEST(FlagSet, UsageListsFlagsInNameOrderWithNonZeroDefaults) {
    Fixture f;
    // Registered as s, n, u, b, l but listed by name. The zero default of -u is left out, as is
    // the false of -b.
    EXPECT_EQ(f.set.Usage(),
              "Usage of tool:\n"
              "  -b\ta switch\n"
              "  -l string\n    \ta repeatable value\n"
              "  -n int\n    \ta number (default 7)\n"
              "  -s string\n    \ta string (default \"def\")\n"
              "  -u uint\n    \ta count\n");
}

TEST(ParseCommandLine, EndsTheProgramOnlyForHelpAndErrors) {
    struct Case {
        std::vector<const char*> argv;
        std::optional<int> status;
    };
    const Case cases[] = {
        {{"tool", "-s", "x"}, std::nullopt},
        {{"tool"}, std::nullopt},
        {{"tool", "-help"}, 0},
        {{"tool", "-nope"}, 2},
        {{"tool", "extra"}, 2},  // tools take no positional arguments
    };
    for (const auto& c : cases) {
        Fixture f;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto status =
            ParseCommandLine(f.set, static_cast<int>(c.argv.size()), c.argv.data(), "Prints x.");
        // Ends the capture before the checks below, so their failure messages reach the real
        // output.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.argv.back();
        // An empty optional equals neither 0 nor 2, so rows that go on skip both checks.
        if (status == 0) {
            EXPECT_EQ(out, f.set.Usage() + "Prints x.\n");
        }
        if (status == 2) {
            // Comparing with a std::string compares text; two const char pointers would compare
            // addresses.
            EXPECT_TRUE(
                err.starts_with(c.argv.back() == std::string("extra")
                                    ? "unexpected argument: extra\nUsage of tool:\n"
                                    : "flag provided but not defined: -nope\nUsage of tool:\n"))
                << err;
        }
    }
}

}  // namespace
}  // namespace vantu::flags
