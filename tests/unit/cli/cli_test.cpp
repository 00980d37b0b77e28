/*
 * Runs the client program as a child process and judges it by exit status, standard output and
 * standard error alone. A table of command lines goes through one parameterised test, which hands
 * each row to runClient and compares standard error with the row's Expect through matches().
 * Separate tests cover what a row cannot express: a listen address held by the test itself, a
 * signal sent during startup, and the complete help text. For the first two, a LoopbackListener
 * has to stay open until the child has ended, because the child's behaviour depends on that
 * socket.
 */
#include "config/key.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vantu {
namespace {

using namespace std::chrono_literals;

using Outcome = testing::ProcessOutcome;

// Runs vantu-client with `args` and `input` on its standard input, collecting both outputs.
// The run is bounded: a program still running after the limit is killed and the test fails.
// With `signalAfter` set, SIGTERM is sent that long after the start.
Outcome runClient(const std::vector<std::string>& args, const std::string& input,
                  std::optional<std::chrono::milliseconds> signalAfter = std::nullopt) {
    // The program path comes first, as argv[0]; the caller's arguments follow in their given
    // order, which matters for the cases about where flag parsing stops.
    std::vector<std::string> argv{VANTU_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, input, 20s, {}, signalAfter);
}

// A listening TCP socket on 127.0.0.1 (port 0) that accepts nothing by itself; closed
// with the object.
struct LoopbackListener {
    // A value of -1 means that no socket is held; close() returns to this state.
    int fd = -1;
    // Stays empty when the setup fails, so a test has to check it before passing it to the client.
    std::string address;  // "127.0.0.1:port"

    // Never calls accept. The kernel still completes incoming connections up to the backlog, so a
    // client can connect and then get no answer.
    explicit LoopbackListener(int backlog) {
        // SOCK_CLOEXEC keeps the descriptor out of the client program that the test starts while
        // this socket is open.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves sin_port at 0, which asks the kernel for a free port, so
        // parallel runs do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The calls run left to right and stop at the first failure. getsockname has to come last:
        // it overwrites addr with the port the kernel chose, which bind does not report.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // A constructor cannot use the ASSERT macros, so the failure is recorded here and the
            // empty address tells the test to stop. A descriptor that was opened is still released
            // by the destructor.
            ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
            return;
        }
        // The port is in network byte order and needs ntohs before it is printed.
        address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    // A copy would hold the same descriptor number, and both destructors would close it.
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { close(); }
    // May be called repeatedly: the tests close the listener themselves and the destructor calls
    // this again.
    void close() {
        if (fd >= 0) {
            ::close(fd);
            // Without this reset the second call would close the same number again, which by then
            // could belong to another open file.
            fd = -1;
        }
    }
};

// What standard error must hold, as a whole.
struct Expect {
    // The kind selects the comparison in matches(). Only Fatal and UsageError use the message; the
    // other two leave it empty.
    enum Kind { Nothing, Fatal, UsageError, Usage } kind;
    std::string message;
};

// The message is given without the time stamp and the final newline; isFatalLine accounts for
// both.
Expect fatalLine(std::string message) {
    return {Expect::Fatal, std::move(message)};
}
// The message is only the first line of the output; matches() adds the newline and the usage
// heading after it.
Expect usageError(std::string message) {
    return {Expect::UsageError, std::move(message)};
}
const Expect usage{Expect::Usage, {}};
const Expect silent{Expect::Nothing, {}};

const std::string usageHeading = "Usage of vantu-client:\n";

// A fatal run writes one line: local "YYYY/MM/DD HH:MM:SS", a space, the message.
bool isFatalLine(const std::string& err, const std::string& message) {
    // A 'd' stands for one decimal digit and every other character for itself. Only the shape is
    // checked, not the ranges, so the result does not depend on the clock or the time zone.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // The length must be exact, so a second line of output fails. For "invalid vantu key" that is
    // 20 + 17 + 1 = 38 characters. The check also comes first for safety of access: an empty text
    // fails on its size before back() is evaluated, and the loop below cannot run past the end.
    if (err.size() != shape.size() + message.size() + 1 || err.back() != '\n') {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = err[i] >= '0' && err[i] <= '9';
        if (shape[i] == 'd' ? !digit : err[i] != shape[i]) {
            return false;
        }
    }
    // Compares only the part after the 20-character stamp; the newline at the end was checked
    // above.
    return err.compare(shape.size(), message.size(), message) == 0;
}

// Nothing and Fatal fix the whole text, while the two usage kinds compare only its beginning. The
// flag list after the heading is left to UsageListsEveryFlagWithTypeAndDefault, so a new flag
// changes one expectation and not every row.
bool matches(const std::string& err, const Expect& want) {
    switch (want.kind) {
        case Expect::Nothing:
            return err.empty();
        case Expect::Fatal:
            return isFatalLine(err, want.message);
        case Expect::UsageError:
            return err.starts_with(want.message + "\n" + usageHeading);
        case Expect::Usage:
            return err.starts_with(usageHeading);
    }
    // Reached only if kind holds a value outside the enumerators; such a value never counts as a
    // match.
    return false;
}

// 64 hexadecimal digits for the 32 bytes 0x00 to 0x1f. It is also the text searched for in
// standard error, so a row that passes it checks that the key is not echoed.
const std::string hexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Builds the link with the config code from a fixed key and host, so the rows follow that encoder
// and hold no copy of its format. The key differs from hexKey.
std::string maskedLink() {
    config::PSKBytes psk{};
    psk.fill(0x42);
    return config::maskedAccessLink("vpn.example.com", psk).value();
}

struct CliCase {
    // Becomes part of the test name through caseName, so it must be unique in the table and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::string> args;
    // The complete standard input. A row without a final "\n" checks that the end of input also
    // ends the line.
    std::string input;
    int status;
    Expect err;
};

// The rows run as suite "Runs/ClientCommandLine". The plain TESTs further down use the name
// without the prefix and so form a separate suite, with no clash of fixtures.
class ClientCommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(ClientCommandLine, ExitsWithStatusAndMessage) {
    const auto& c = GetParam();
    const Outcome got = runClient(c.args, c.input);
    // EXPECT lets the later checks run after a mismatch, so one failed row shows its status and
    // its text together.
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(matches(got.err, c.err)) << "standard error:\n" << got.err;
    // Holds for the help rows too: the usage text belongs on standard error.
    EXPECT_EQ(got.out, "");
    // Key texts never reach the output, whatever went wrong.
    EXPECT_EQ(got.err.find(hexKey), std::string::npos);
    // Searching for the scheme alone catches a link whatever its contents. An expected message
    // therefore cannot contain it either; the one for CheckKeyBadLink names the key type without
    // "://".
    EXPECT_EQ(got.err.find("tobiri://"), std::string::npos);
}

// Without this function GoogleTest would number the rows, and inserting one would rename those
// after it.
std::string caseName(const ::testing::TestParamInfo<CliCase>& param) {
    return param.param.name;
}

// Status 0 is a successful check or help, 1 a fatal line, 2 a malformed command line. Several rows
// prove a point through the error they do not get. In {"-gzip", "false", "-x"} the boolean flag
// takes no separate value, so "false" is positional and ends the flags; -x is never parsed, and
// the run ends with 1 for the missing key instead of 2 for an unknown flag. Likewise "-user"
// consumes "-x" as its value. Rows with two mistakes fix which is reported first: two desktop
// modes with empty input report the modes, not the key.
INSTANTIATE_TEST_SUITE_P(
    Runs, ClientCommandLine,
    ::testing::Values(
        // Check-key mode.
        CliCase{"CheckKeyMaskedLink", {"-check-key"}, maskedLink() + "\n", 0, silent},
        CliCase{"CheckKeyMaskedLinkNoNewline", {"-check-key"}, maskedLink(), 0, silent},
        CliCase{"CheckKeyPlainLink",
                {"-check-key"},
                "vantu://vpn.example.com/" + hexKey + "\n",
                0,
                silent},
        CliCase{"CheckKeyBareKey",
                {"-check-key"},
                hexKey + "\n",
                1,
                fatalLine("expected an access link")},
        CliCase{"CheckKeyEmptyInput", {"-check-key"}, "", 1, fatalLine("invalid vantu key")},
        CliCase{"CheckKeyOverlongLine",
                {"-check-key"},
                std::string(9000, 'a') + "\n",
                1,
                fatalLine("invalid access link")},
        CliCase{"CheckKeyBadLink",
                {"-check-key"},
                "tobiri://v1/0\n",
                1,
                fatalLine("invalid tobiri key")},
        CliCase{"CheckKeyWithDesktopReadsOneLine",
                {"-check-key", "-desktop-pac"},
                maskedLink() + "\n{\"not\":\"a key\"}\n",
                0,
                silent},
        CliCase{"CheckKeyStillNeedsOneDesktopMode",
                {"-check-key", "-desktop-http", "-desktop-socks5"},
                maskedLink() + "\n",
                1,
                fatalLine("choose only one desktop proxy mode")},
        CliCase{"CheckKeyIgnoresPskFlag",
                {"-psk", hexKey, "-check-key"},
                "",
                1,
                fatalLine("invalid vantu key")},
        // Mode selection.
        CliCase{"TwoDesktopModes",
                {"-desktop-http", "-desktop-socks5"},
                "",
                1,
                fatalLine("choose only one desktop proxy mode")},
        CliCase{"TwoDesktopModesReversed",
                {"-desktop-socks5", "-desktop-http"},
                "",
                1,
                fatalLine("choose only one desktop proxy mode")},
        CliCase{"PacAndBoth",
                {"--desktop-both", "--desktop-pac=true"},
                "",
                1,
                fatalLine("choose only one desktop proxy mode")},
        CliCase{"DesktopModeSwitchedOff",
                {"-desktop-http", "-desktop-socks5=false"},
                "",
                1,
                fatalLine("invalid vantu key")},
        CliCase{"DesktopKeyFromInput", {"-desktop-pac"}, "\n", 1, fatalLine("invalid vantu key")},
        CliCase{"SupportIgnoresEverythingElse",
                {"-desktop-support", "x", "-desktop-http", "-desktop-socks5", "-psk", "bad"},
                "",
                1,
                fatalLine("desktop support operation failed")},
        // Hand-over to the desktop start: its configuration line, then the shared steps.
        CliCase{"DesktopConfigurationLineIsChecked",
                {"-desktop-socks5"},
                maskedLink() + "\n{\"port\":0}\n",
                1,
                fatalLine("invalid desktop proxy configuration")},
        CliCase{"DesktopStartRunsTheSharedSteps",
                {"-desktop-pac", "-obfs", "none"},
                maskedLink() + "\n",
                1,
                fatalLine("vantu access keys require video or http-chunked")},
        // Plain-mode startup: each step's failure is fatal with its own text.
        CliCase{"PlainStartupChecksTheLogLevel",
                {"-psk", hexKey, "-log-level", "verbose"},
                "",
                1,
                fatalLine("log level: unknown name (want debug, info, warn or error)")},
        CliCase{"PlainStartupRefusesAnUnknownWrapper",
                {"-psk", hexKey, "-obfs", "Video"},
                "",
                1,
                fatalLine("transport: obfs: unknown wrapper Video")},
        CliCase{"AccessLinkWithoutHTTPTransport",
                {"-psk", maskedLink(), "-obfs", "none"},
                "",
                1,
                fatalLine("vantu access keys require video or http-chunked")},
        // Plain-mode key.
        CliCase{"NoFlags", {}, "", 1, fatalLine("invalid vantu key")},
        CliCase{"BothKeySources",
                {"--psk=" + hexKey, "--psk-file", "/nonexistent/key"},
                "",
                1,
                fatalLine("choose -psk or -psk-file")},
        CliCase{"MissingKeyFile",
                {"-psk-file=/nonexistent/key"},
                "",
                1,
                fatalLine("open /nonexistent/key: No such file or directory")},
        CliCase{"KeyFileIsADevice",
                {"-psk-file=/dev/zero"},
                "",
                1,
                fatalLine("open /dev/zero: not a regular file")},
        // Plain-mode files and listeners are checked before any pair dials: these runs name a
        // server that is not there, and still fail at once with the real mistake.
        CliCase{"DeviceFileIsADevice",
                {"-psk", maskedLink(), "-obfs", "http-chunked", "-server", "127.0.0.1:9",
                 "-device-file", "/dev/zero"},
                "",
                1,
                fatalLine("device identity: open /dev/zero: not a regular file")},
        CliCase{"LogFileIsAFolder",
                {"-psk", hexKey, "-server", "127.0.0.1:9", "-log-file", "/tmp"},
                "",
                1,
                fatalLine("diagnostic log must be a regular file accessible only to its owner")},
        CliCase{"UserWithoutPassword",
                {"-psk", hexKey, "-server", "127.0.0.1:9", "-socks", "127.0.0.1:0",
                 "-http=", "-user", "u"},
                "",
                1,
                fatalLine("socks: set both username and password, or neither")},
        CliCase{"BadListenAddress",
                {"-psk", hexKey, "-server", "127.0.0.1:9", "-socks", "127.0.0.1", "-http="},
                "",
                1,
                fatalLine("listen tcp 127.0.0.1: missing port in address")},
        CliCase{"InvalidLinkHost",
                {"-psk", "vantu://" + hexKey},
                "",
                1,
                fatalLine("invalid vantu key host")},
        // Help.
        CliCase{"HelpShort", {"-h"}, "", 0, usage}, CliCase{"HelpLong", {"--help"}, "", 0, usage},
        CliCase{"HelpWithValue", {"-help=false"}, "", 0, usage},
        CliCase{"HelpAfterValidFlags", {"-pairs", "2", "-h", "-x"}, "", 0, usage},
        // Malformed command lines.
        CliCase{"UnknownFlag", {"-x"}, "", 2, usageError("flag provided but not defined: -x")},
        CliCase{"UnknownFlagTwoDashes",
                {"--nope=1"},
                "",
                2,
                usageError("flag provided but not defined: -nope")},
        CliCase{
            "MissingArgument", {"-server"}, "", 2, usageError("flag needs an argument: -server")},
        CliCase{"BadInt",
                {"-pairs", "x"},
                "",
                2,
                usageError("invalid value \"x\" for flag -pairs: parse error")},
        CliCase{"IntOutOfRange",
                {"-pairs=99999999999999999999"},
                "",
                2,
                usageError(
                    "invalid value \"99999999999999999999\" for flag -pairs: value out of range")},
        CliCase{"IntDoubleUnderscore",
                {"-pairs=1__0"},
                "",
                2,
                usageError("invalid value \"1__0\" for flag -pairs: parse error")},
        CliCase{"IntBadOctal",
                {"-pairs=08"},
                "",
                2,
                usageError("invalid value \"08\" for flag -pairs: parse error")},
        CliCase{"BadBool",
                {"-gzip=x"},
                "",
                2,
                usageError("invalid boolean value \"x\" for -gzip: parse error")},
        CliCase{"BadBoolQuoted",
                {"-gzip=a\"b\t"},
                "",
                2,
                usageError("invalid boolean value \"a\\\"b\\t\" for -gzip: parse error")},
        // A character that prints nothing is shown escaped, as every quoted value is.
        CliCase{"BadBoolNonPrinting",
                {"-gzip=zw\u200bsp"},
                "",
                2,
                usageError("invalid boolean value \"zw\\u200bsp\" for -gzip: parse error")},
        CliCase{"ThreeDashes", {"---psk=x"}, "", 2, usageError("bad flag syntax: ---psk=x")},
        CliCase{"EmptyName", {"-=x"}, "", 2, usageError("bad flag syntax: -=x")},
        // Accepted syntax: each run gets as far as the missing key.
        CliCase{"BoolSeparateValueStopsParsing",
                {"-gzip", "false", "-x"},
                "",
                1,
                fatalLine("invalid vantu key")},
        CliCase{"DoubleDashEndsFlags", {"--", "-x"}, "", 1, fatalLine("invalid vantu key")},
        CliCase{"LoneDashIsPositional", {"-", "-x"}, "", 1, fatalLine("invalid vantu key")},
        CliCase{"PositionalStopsParsing", {"run", "-x"}, "", 1, fatalLine("invalid vantu key")},
        CliCase{"JoinedAndSeparateForms",
                {"--server=h:1", "--socks", "", "-http=", "--obfs", "video", "-log-level=debug"},
                "",
                1,
                fatalLine("invalid vantu key")},
        CliCase{"ValueMayStartWithDash",
                {"-user", "-x", "-pass=-y"},
                "",
                1,
                fatalLine("invalid vantu key")},
        CliCase{"BoolSpellings",
                {"-gzip=0", "-gzip=f", "-gzip=F", "-gzip=FALSE", "-gzip=False", "-gzip=1",
                 "-gzip=t", "-gzip=T", "-gzip=TRUE", "-gzip=True", "-gzip=true", "-gzip"},
                "",
                1,
                fatalLine("invalid vantu key")},
        CliCase{"IntSpellings",
                {"-pairs=-5", "-pairs=+7", "-pairs=0x1F", "-pairs=0o17", "-pairs=0b101",
                 "-pairs=017", "-pairs=1_000", "-pairs=0x_1", "-pairs=-9223372036854775808"},
                "",
                1,
                fatalLine("invalid vantu key")}),
    caseName);

// A listen address that is taken fails the start at once, naming the address, before any
// pair dials (the server named here is not there).
TEST(ClientCommandLine, AListenAddressInUseIsFatalBeforeAnyPairDials) {
    // This socket occupies the address for the whole run of the client.
    LoopbackListener taken(4);
    // Stops the test here, since an empty address would make the client run with a different
    // setup.
    ASSERT_FALSE(taken.address.empty());
    const std::string at = taken.address;
    const Outcome got =
        runClient({"-psk", hexKey, "-server", "127.0.0.1:9", "-socks", at, "-http="}, "");
    // Must follow the run: closing earlier would free the port and let the client bind it.
    taken.close();
    EXPECT_EQ(got.status, 1);
    // The whole line has to match, including the port chosen for this run. Its tail is the
    // system's text for EADDRINUSE.
    EXPECT_TRUE(isFatalLine(got.err, "listen tcp " + at + ": bind: Address already in use"))
        << "standard error:\n"
        << got.err;
}

// SIGTERM while the pool is still connecting is a stop the user asked for: status 0, and
// no start failure is reported. The server here takes connections and never answers, so the
// first pair waits in its handshake (12 s). The signal comes 2 s in: late enough that the
// program has set up its signal handling even in a slow sanitizer build, well before the
// handshake gives up.
TEST(ClientCommandLine, ASignalWhileThePoolStartsEndsTheRunCleanly) {
    // The backlog leaves room for the client's connection to complete although nobody accepts it.
    // The name hides the file-level Expect of the same name inside this test.
    LoopbackListener silent(16);
    ASSERT_FALSE(silent.address.empty());
    // Port 0 lets the system pick a free SOCKS port, and a single pair replaces the default of 3.
    // The last argument sends SIGTERM after 2 s, well inside the 20 s limit of runClient.
    const Outcome got = runClient({"-psk", hexKey, "-server", silent.address, "-socks",
                                   "127.0.0.1:0", "-http=", "-pairs", "1"},
                                  "", 2s);
    // Closing before the client has ended would reset its queued connection, and the run would
    // test a failed handshake instead of a signal.
    silent.close();
    // SIGTERM ends a process by default, so a normal exit with 0 needs the program to handle the
    // signal.
    EXPECT_EQ(got.status, 0) << "standard error:\n" << got.err;
    EXPECT_EQ(got.err.find("client_start_failed"), std::string::npos) << got.err;
}

// Compares the help text in full, so adding a flag or changing a description or default needs the
// same change here. Flags are sorted by name. String and int flags show their type after the name,
// boolean ones do not; the description follows on its own line after four spaces and a tab. A
// default appears only when it is not empty or false, and only strings are quoted: (default
// "info") but (default 3) and (default true).
TEST(ClientCommandLine, UsageListsEveryFlagWithTypeAndDefault) {
    const Outcome got = runClient({"-h"}, "");
    const std::string want =
        "Usage of vantu-client:\n"
        "  -check-key\n"
        "    \tvalidate an access link read from standard input\n"
        "  -desktop-both\n"
        "    \trun loopback HTTP and SOCKS5 proxies for the desktop app\n"
        "  -desktop-http\n"
        "    \trun an authenticated loopback HTTP proxy for the desktop app\n"
        "  -desktop-pac\n"
        "    \trun a loopback HTTP proxy and PAC server for the desktop app\n"
        "  -desktop-socks5\n"
        "    \trun a loopback SOCKS5 proxy for the desktop app\n"
        "  -desktop-support string\n"
        "    \trun a desktop support operation\n"
        "  -device-file string\n"
        "    \tpath to the persistent CLI installation key\n"
        "  -device-os string\n"
        "    \tOS name and version to include in the device proof\n"
        "  -gzip\n"
        "    \tgzip Content-Encoding for http-chunked (both ends must match) (default true)\n"
        "  -http string\n"
        "    \tlocal HTTP proxy listen address (default \"127.0.0.1:1081\")\n"
        "  -log-file string\n"
        "    \twrite rotating JSON diagnostics to this file\n"
        "  -log-level string\n"
        "    \tdiagnostic log level (default \"info\")\n"
        "  -obfs string\n"
        "    \tobfs wrapper: none | http-chunked | video (default \"none\")\n"
        "  -obfs-host string\n"
        "    \tHost header for http-chunked (default: -server address)\n"
        "  -pairs int\n"
        "    \tnumber of connection pairs (default 3)\n"
        "  -pass string\n"
        "    \tproxy password\n"
        "  -psk string\n"
        "    \tvantu access key or 32-byte hexadecimal key\n"
        "  -psk-file string\n"
        "    \tread the client key from a file\n"
        "  -server string\n"
        "    \tvantu-server address host:port (default \"127.0.0.1:8443\")\n"
        "  -socks string\n"
        "    \tlocal SOCKS5 listen address (default \"127.0.0.1:1080\")\n"
        "  -user string\n"
        "    \tproxy username (empty = no auth)\n";
    EXPECT_EQ(got.status, 0);
    // Equality, unlike the prefix check in matches(), also rejects extra text after the last flag.
    EXPECT_EQ(got.err, want);
    EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace vantu
