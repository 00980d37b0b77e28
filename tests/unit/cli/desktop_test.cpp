// The pieces of the desktop control channel that stand on their own: configuration lines,
// the words on standard output, the direct list and the desktop dialer, the command scanner,
// the PAC file and the connection states.
#include "desktop.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "asiox/task_group.hpp"
#include "check.hpp"
#include "desktop_config.hpp"
#include "desktop_pac.hpp"
#include "desktop_watch.hpp"
#include "diag/memory_sink.hpp"
#include "mux/errors.hpp"
#include "proto/errors.hpp"
#include "support/run_coro.hpp"
#include "support/target_server.hpp"
#include "testserver/config.hpp"
#include "testserver/server.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vantu::client {
namespace {

using namespace std::chrono_literals;

// For SOCKS5 the user name and password must be both empty or both filled; for HTTP both must be
// filled. Missing and null credentials count as empty, while the port has to be a plain JSON
// integer from 1 to 65535, so 1080.0, 1e3 and "1080" all fail. Keys match in any case, unknown
// keys are ignored, and after the object only white space may follow.
TEST(DesktopConfig, EntriesFollowTheirCredentialRules) {
    const std::string n255(255, 'n');
    const std::string n256(256, 'n');
    const struct {
        const char* json;
        bool socks5;
        // Control characters are refused in either credential: U+007F and U+009F fail while
        // U+00A0, just past that range, passes. A colon in the user name is refused for HTTP only,
        // because Basic authentication splits the pair at its first colon; in the password it does
        // no harm, so "p:q" passes.
        bool valid;
    } cases[] = {
        {R"({"port":1080,"username":"","password":""})", true, true},
        {R"({"port":1080})", true, true},
        {R"({"port":1080,"username":"u","password":""})", true, false},
        {R"({"port":1080,"username":"","password":"p"})", true, false},
        {R"({"port":1080,"username":"u","password":"p"})", true, true},
        {R"({"Port":1080,"UserName":"u","PASSWORD":"p","extra":{"x":[1]}})", true, true},
        {R"({"port":0})", true, false},
        {R"({"port":65535})", true, true},
        {R"({"port":65536})", true, false},
        {R"({"port":-1})", true, false},
        {R"({"port":"1080"})", true, false},
        {R"({"port":1080.0})", true, false},
        {R"({"port":1e3})", true, false},
        {R"({"port":null})", true, false},
        {R"({"port":1080,"username":null,"password":null})", true, true},
        {R"({"port":1080} {})", true, false},
        {R"({"port":1080}  )", true, true},
        {R"([{"port":1080}])", true, false},
        {"null", true, false},
        {"", true, false},
        {R"({"port":1080,"username":"a\u0000b","password":"p"})", true, false},
        {R"({"port":1080,"username":"a\u007fb","password":"p"})", true, false},
        {R"({"port":1080,"username":"a\u009fb","password":"p"})", true, false},
        {R"({"port":1080,"username":"a\u00a0b","password":"p"})", true, true},
        {R"({"port":1080,"username":"ü:x","password":"p"})", true, true},
        {R"({"port":8080,"username":"","password":""})", false, false},
        {R"({"port":8080,"username":"u","password":""})", false, false},
        {R"({"port":8080,"username":"u:v","password":"p"})", false, false},
        {R"({"port":8080,"username":"u","password":"p:q"})", false, true},
        {R"({"port":8080,"username":"u","password":"p\tq"})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Only acceptance is compared here; the parsed values are checked at the end of the test.
        EXPECT_EQ(parseDesktopProxyConfig(c.json, c.socks5).has_value(), c.valid);
    }
    // The length limits: 255 bytes for SOCKS5, 256 for HTTP.
    const auto entry = [](const std::string& user) {
        return R"({"port":1,"username":")" + user + R"(","password":"p"})";
    };
    // SOCKS5 sends each credential behind a one-byte length, so 255 is the longest it can express.
    // The same 256-byte name that fails here passes for HTTP, which first refuses at 257.
    EXPECT_TRUE(parseDesktopProxyConfig(entry(n255), true));
    EXPECT_FALSE(parseDesktopProxyConfig(entry(n256), true));
    EXPECT_TRUE(parseDesktopProxyConfig(entry(n256), false));
    EXPECT_FALSE(parseDesktopProxyConfig(entry(n256 + "n"), false));

    // When a key is repeated the last one wins, so port 1 then port 2 gives 2. The non-ASCII name
    // must come back as the same UTF-8 bytes.
    const auto parsed =
        parseDesktopProxyConfig(R"({"port":1,"port":2,"username":"é","password":"p"})", false);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Port, 2);
    EXPECT_EQ(parsed->Username, "é");
}

// Both entries must be there as objects, and each follows the rule of its own protocol: HTTP
// without credentials fails the whole configuration, while SOCKS5 may go without them but not with
// a user name alone. Entry names match in any case, like the keys inside them.
TEST(DesktopConfig, BothNeedsBothEntriesEachByItsRule) {
    const struct {
        const char* json;
        bool valid;
    } cases[] = {
        {R"({"http":{"port":1,"username":"u","password":"p"},"socks5":{"port":2}})", true},
        {R"({"HTTP":{"port":1,"username":"u","password":"p"},"Socks5":{"port":2}})", true},
        {R"({"http":{"port":1,"username":"u","password":"p"}})", false},
        {R"({"socks5":{"port":2}})", false},
        {R"({"http":{"port":1,"username":"u","password":"p"},"socks5":null})", false},
        {R"({"http":{"port":1},"socks5":{"port":2}})", false},
        {R"({"http":{"port":1,"username":"u","password":"p"},"socks5":{"port":2,"username":"u"}})",
         false},
        {R"({"http":{"port":1,"username":"u","password":"p"},"socks5":5})", false},
        // Equal ports pass here: the listeners report that conflict.
        {R"({"http":{"port":1,"username":"u","password":"p"},"socks5":{"port":1}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto got = parseDesktopBothConfig(c.json);
        EXPECT_EQ(got.has_value(), c.valid);
        // An accepted pair always holds an HTTP entry with credentials, so authRequired() has to
        // be true for it even when the SOCKS5 entry is open.
        if (got) {
            EXPECT_TRUE(got->authRequired());
        }
    }
    // With no HTTP entry set, the answer depends on the SOCKS5 entry alone. The user name is
    // enough to turn it true; the password is still empty at that point.
    DesktopLocalConfig socksOnly;
    socksOnly.SOCKS5 = DesktopProxyConfig{1, "", ""};
    EXPECT_FALSE(socksOnly.authRequired());
    socksOnly.SOCKS5->Username = "u";
    EXPECT_TRUE(socksOnly.authRequired());
}

// These words are what the other side of the channel matches on, so they are compared as exact
// strings. Changing one here means changing its reader too.
TEST(DesktopChannel, WordsOfListenAndStartFailures) {
    namespace errc = boost::system::errc;
    EXPECT_EQ(desktopListenError(errc::make_error_code(errc::address_in_use)), "proxy_port_in_use");
    EXPECT_EQ(desktopListenError(errc::make_error_code(errc::permission_denied)),
              "proxy_port_access_denied");
    // Systems report a forbidden port as either EACCES or EPERM, so both share one word.
    EXPECT_EQ(desktopListenError(errc::make_error_code(errc::operation_not_permitted)),
              "proxy_port_access_denied");
    // Any listen error without a word of its own should end up here; an unavailable address stands
    // for that group.
    EXPECT_EQ(desktopListenError(errc::make_error_code(errc::address_not_available)),
              "proxy_listen_failed");

    EXPECT_EQ(desktopStartFailedWord(proto::Error::ErrDeviceRequired), "device_required");
    EXPECT_EQ(desktopStartFailedWord(proto::Error::ErrDeviceLimit), "device_limit");
    EXPECT_EQ(desktopStartFailedWord(proto::Error::ErrDeviceRevoked), "device_revoked");
    EXPECT_EQ(desktopStartFailedWord(proto::Error::ErrAccessEnded), "subscription_invalid");
    // Only the device and access errors have their own words. A timeout, a cancellation and even
    // an empty error code fall back to "unreachable", so a caller gets a usable word whatever the
    // code holds.
    EXPECT_EQ(desktopStartFailedWord(asiox::Error::deadlineExceeded), "unreachable");
    EXPECT_EQ(desktopStartFailedWord(asiox::Error::canceled), "unreachable");
    EXPECT_EQ(desktopStartFailedWord(error_code()), "unreachable");
}

TEST(DesktopChannel, DirectListCoversSubdomainsInAnySpelling) {
    // Names match whole labels from the right after folding case, dropping a final dot and
    // treating Unicode and xn-- spellings as equal. For example "a.b.Ru." ends in the label "ru",
    // and "САЙТ.РФ" is the same zone as "xn--p1ai".
    for (const char* host :
         {"localhost", "LOCALHOST.", "ru", "shop.ru", "a.b.Ru.", "xn--p1ai", "xn--80aswg.xn--p1ai",
          "рф", "сайт.рф", "САЙТ.РФ", "vk.com", "m.vk.com", "127.0.0.1", "::1", "[::1]"}) {
        EXPECT_TRUE(desktopDirect(host)) << host;
    }
    for (const char* host : {"", "example.com", "notru", "ru.example", "vk.com.example", "xvk.com",
                             "127.0.0.2", "10.0.0.1", "::2", "local", "host"}) {
        EXPECT_FALSE(desktopDirect(host)) << host;
    }
}

TEST(DesktopChannel, IDNAConversionForLookup) {
    EXPECT_EQ(idnaToASCII("сайт.рф").value(), "xn--80aswg.xn--p1ai");
    EXPECT_EQ(idnaToASCII("Example.COM").value(), "example.com");
    EXPECT_EQ(idnaToASCII("faß.de").value(), "xn--fa-hia.de");  // non-transitional
    // The root dot survives the conversion, so code that compares names or builds a dial address
    // has to drop it itself.
    EXPECT_EQ(idnaToASCII("example.com.").value(), "example.com.");
    EXPECT_FALSE(idnaToASCII("a b.com"));          // STD3: no space
    EXPECT_FALSE(idnaToASCII("under_score.com"));  // STD3: no underscore
    EXPECT_FALSE(idnaToASCII("-lead.com"));
    EXPECT_FALSE(idnaToASCII("a\u200Db.com"));  // a joiner outside its context
    // The byte 0xFF can't occur in UTF-8, so malformed input must give an error and not a
    // converted name.
    EXPECT_FALSE(idnaToASCII("\xff.com"));
}

// A tunnel and a direct dial that only note what they were asked.
struct Seen {
    std::vector<proto::Addr> tunnel;
    std::vector<std::string> direct;
};
// Shared by NotingTunnel and noteDirect, and it outlives a single test. Whoever checks it must
// reset it first, or entries from an earlier case are counted too.
Seen seen;

class NotingTunnel final : public socks::Dialer {
public:
    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context&, const proto::Addr& addr) override {
        seen.tunnel.push_back(addr);
        // Failing after the note is enough: no stream has to exist, since the tests look only at
        // where the request went.
        co_return asiox::Error::closed;
    }
};

// The address is taken by value because an awaitable starts running only when it is awaited; the
// copy lives in the coroutine frame, independent of the string the dialer passed by reference.
asio::awaitable<transport::ConnResult> noteDirect(std::string address) {
    seen.direct.push_back(std::move(address));
    co_return asiox::Error::closed;
}

asio::awaitable<void> openThroughDesktopDialer(proto::Addr addr) {
    const auto ex = co_await asio::this_coro::executor;
    NotingTunnel tunnel;
    DesktopDialer dialer(tunnel, [](const asiox::Context&, const std::string&,
                                    const std::string& address) { return noteDirect(address); });
    // The result is dropped on purpose: both routes answer with an error, and the evidence is in
    // seen.
    co_await dialer.Open(asiox::Context::background(ex), addr);
}

proto::Addr domain(std::string host, std::uint16_t port) {
    proto::Addr a;
    a.Type = proto::AddrDomain;
    a.Host = std::move(host);
    a.Port = port;
    return a;
}

proto::Addr ip(proto::IPBytes bytes, std::uint16_t port) {
    proto::Addr a;
    // Any length other than four bytes is labelled IPv6, so callers must pass exactly 4 or 16.
    a.Type = bytes.size() == 4 ? proto::AddrIPv4 : proto::AddrIPv6;
    a.IP = bytes;
    a.Port = port;
    return a;
}

// Each destination must reach exactly one route, or neither when its name can't be converted.
// Names are normalised before either route sees them: "Shop.RU" with port 443 is dialled as
// "shop.ru:443", and "bücher.example" goes into the tunnel as "xn--bcher-kva.example".
TEST(DesktopDialer, SendsDirectDestinationsAroundTheTunnel) {
    const proto::IPBytes v6loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const struct {
        proto::Addr addr;
        const char* direct;  // the dialled address, or null when it goes through the tunnel
        // Read only when direct is null. If this is null as well, the destination must be refused;
        // the IP cases expect an empty host because ip() sets none.
        const char* tunnelHost;
    } cases[] = {
        {domain("LocalHost.", 80), "localhost:80", nullptr},
        {domain("Shop.RU", 443), "shop.ru:443", nullptr},
        {domain("магазин.рф", 443), "xn--80aairftm.xn--p1ai:443", nullptr},
        {ip({127, 0, 0, 1}, 8080), "127.0.0.1:8080", nullptr},
        {ip(v6loop, 8080), "[::1]:8080", nullptr},
        {domain("Example.COM", 443), nullptr, "example.com"},
        {domain("bücher.example", 80), nullptr, "xn--bcher-kva.example"},
        {ip({127, 0, 0, 2}, 80), nullptr, ""},
        {ip({93, 184, 216, 34}, 80), nullptr, ""},
        {domain("bad name.com", 80), nullptr, nullptr},  // refused: no stream at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.Host.empty() ? proto::FormatIP(c.addr.IP.span()) : c.addr.Host);
        // The size check below expects one entry, which holds only if the previous case is
        // cleared.
        seen = Seen{};
        const proto::Addr addr = c.addr;
        // The lambda is not a coroutine itself; it passes addr by value into one, so the running
        // coroutine holds its own copy.
        testing::runCoro([addr] { return openThroughDesktopDialer(addr); });
        if (c.direct != nullptr) {
            EXPECT_EQ(seen.direct, std::vector<std::string>{c.direct});
            EXPECT_TRUE(seen.tunnel.empty());
        } else if (c.tunnelHost != nullptr) {
            // An ASSERT, because the lines below index the first element.
            ASSERT_EQ(seen.tunnel.size(), 1u);
            EXPECT_TRUE(seen.direct.empty());
            EXPECT_EQ(seen.tunnel[0].Host, c.tunnelHost);
            // Only the host may be rewritten on the way into the tunnel; address type and port
            // must arrive as they were given.
            EXPECT_EQ(seen.tunnel[0].Type, c.addr.Type);
            EXPECT_EQ(seen.tunnel[0].Port, c.addr.Port);
        } else {
            // The space makes the IDNA conversion fail. The name must not then slip into the
            // tunnel or a direct dial in its raw form.
            EXPECT_TRUE(seen.tunnel.empty());
            EXPECT_TRUE(seen.direct.empty());
        }
    }
}

// A tunnel that can carry datagram associations; it notes how often it was asked for one.
class DatagramTunnel final : public socks::Dialer, public mux::DatagramDialer {
public:
    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context&, const proto::Addr&) override {
        co_return asiox::Error::closed;
    }
    asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>> OpenDatagrams(
        const asiox::Context&) override {
        // Counted before the failure is returned, so the test can tell a forwarded call from one
        // refused by the dialer itself.
        ++asked;
        co_return asiox::Error::closed;
    }
    int asked = 0;
};

asio::awaitable<void> datagramsThroughDesktopDialer() {
    const auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex);
    const auto dial = [](const asiox::Context&, const std::string&, const std::string& address) {
        return noteDirect(address);
    };
    // Notes left by the dialer test would break the emptiness checks below.
    seen = Seen{};

    // Over a tunnel of streams only, an association is refused as unsupported; UDP never
    // goes around the tunnel.
    NotingTunnel streamsOnly;
    DesktopDialer withoutDatagrams(streamsOnly, dial);
    auto refused = co_await withoutDatagrams.OpenDatagrams(ctx);
    // The ASSERT macros contain a plain return, which a coroutine does not allow. An EXPECT
    // followed by an if takes their place here and further down.
    EXPECT_FALSE(refused);
    if (!refused) {
        EXPECT_EQ(refused.error(), mux::Error::ErrUDPUnsupported);
    }
    EXPECT_TRUE(seen.direct.empty());
    EXPECT_TRUE(seen.tunnel.empty());

    // Over a tunnel that carries datagrams, the call and its answer pass through.
    DatagramTunnel tunnel;
    DesktopDialer dialer(tunnel, dial);
    auto passed = co_await dialer.OpenDatagrams(ctx);
    EXPECT_EQ(tunnel.asked, 1);
    EXPECT_FALSE(passed);
    if (!passed) {
        // DatagramTunnel answers "closed", not "unsupported", so this error shows that the
        // tunnel's own answer came back unchanged.
        EXPECT_EQ(passed.error(), asiox::Error::closed);
    }
    EXPECT_TRUE(seen.direct.empty());
}

TEST(DesktopDialer, DatagramAssociationsOnlyEverGoThroughTheTunnel) {
    testing::runCoro(datagramsThroughDesktopDialer);
}

// add() appends raw bytes, next() takes out one finished line without its "\n" or "\r\n", and
// finish() hands over what remains when the input ends. Lines may be split anywhere between two
// calls of add().
TEST(CommandScanner, LinesLikeASixtyFourByteScanner) {
    CommandScanner s;
    s.add("check-sites\r\nother\nche");
    EXPECT_EQ(s.next(), std::optional<std::string>("check-sites"));
    EXPECT_EQ(s.next(), std::optional<std::string>("other"));
    // The unfinished "che" stays buffered, so the next add() completes it to "check-sites".
    EXPECT_EQ(s.next(), std::nullopt);
    s.add("ck-sites\n");
    EXPECT_EQ(s.next(), std::optional<std::string>("check-sites"));
    // Once every line has been taken the full room is back; consumed bytes must not keep using up
    // the buffer.
    EXPECT_EQ(s.room(), commandLineLimit);

    // 63 bytes and a newline fit; 64 bytes without one do not.
    s.add(std::string(63, 'x') + "\n");
    EXPECT_EQ(s.next(), std::optional<std::string>(std::string(63, 'x')));
    s.add(std::string(64, 'x'));
    EXPECT_EQ(s.next(), std::nullopt);
    // No line together with no room is how a caller recognises an overlong line: nothing more can
    // be added, so next() could never complete it.
    EXPECT_EQ(s.room(), 0u);

    CommandScanner last;
    last.add("check-sites\r");
    EXPECT_EQ(last.next(), std::nullopt);
    // Input may end without a newline. The last line is still delivered, with its carriage return
    // removed, and only once.
    EXPECT_EQ(last.finish(), std::optional<std::string>("check-sites"));
    EXPECT_EQ(last.finish(), std::nullopt);
}

TEST(PACFile, TokensAreFreshBase32) {
    // 26 base32 characters carry 130 bits, the unpadded length for 16 bytes. The alphabet also
    // needs no escaping in a URL path.
    const std::regex shape("[A-Z2-7]{26}");
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i) {
        const std::string t = pacToken();
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
        tokens.insert(t);
    }
    // The set drops duplicates, so a single repeated token would make this fall below 100.
    EXPECT_EQ(tokens.size(), 100u);
}

// The path holds the token, so it has to match exactly and with its case. Before that the target
// is reduced to its path: the query is cut off, %41 is decoded to "A", and the scheme and host of
// an absolute target are ignored.
TEST(PACFile, OnlyTheTokenPathIsServed) {
    const std::string path = "/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";
    const std::string script = pacScript("127.0.0.1:4321");
    EXPECT_NE(script.find(R"(var proxy = "PROXY 127.0.0.1:4321";)"), std::string::npos);
    // These are the domains desktopDirect() accepts, in both spellings of the Cyrillic zone. The
    // two lists must stay in step, or the browser and the dialer would route the same host
    // differently.
    EXPECT_NE(script.find(R"(["ru","xn--p1ai","рф","vk.com","localhost"])"), std::string::npos);
    EXPECT_NE(script.find(R"(["127.0.0.1","::1","[::1]"])"), std::string::npos);
    const struct {
        const char* method;
        std::string target;
        unsigned status;
    } cases[] = {
        {"GET", path, 200},
        {"HEAD", path, 200},
        {"GET", path + "?fresh=1", 200},
        {"GET", "/%41BCDEFGHIJKLMNOPQRSTUVWXYZ.pac", 200},
        {"GET", "http://127.0.0.1:1/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac", 200},
        {"POST", path, 404},
        {"get", path, 404},
        {"GET", "/", 404},
        {"GET", path + "/", 404},
        {"GET", "/ABCDEFGHIJKLMNOPQRSTUVWXYZ.js", 404},
        {"GET", "/abcdefghijklmnopqrstuvwxyz.pac", 404},
        {"GET", "*", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const PACAnswer a = pacAnswer(c.method, c.target, path, script);
        EXPECT_EQ(a.status, c.status);
        if (a.status == 200) {
            EXPECT_EQ(a.contentType, "application/x-ns-proxy-autoconfig; charset=utf-8");
            EXPECT_TRUE(a.noStore);
            // The HEAD case reaches this line too: pacAnswer returns the whole script for it, just
            // as for GET.
            EXPECT_EQ(a.body, script);
        } else {
            EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
            EXPECT_TRUE(a.noSniff);
            EXPECT_EQ(a.body, "404 page not found\n");
            // A refusal must never reveal the token to a caller who did not know it.
            EXPECT_EQ(a.body.find("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
        }
    }
}

// A story is a run of ticks on one watch. A watch starts out as if connected, so a ready first
// tick says nothing and one that is not ready says "reconnecting" at once. "unreachable" follows
// 12 seconds after the first tick that was not ready: loss at 250 ms gives nothing at 12000, where
// 11750 have passed, and the word at 12250.
TEST(ConnectionWatch, NamesTheStatesOfTheUpstream) {
    const asiox::TimePoint t0{std::chrono::hours(1)};
    struct Tick {
        // Offset from t0, not from the previous tick.
        asiox::Clock::duration at;
        bool dormant;
        bool ready;
        // Code 4 ends the wait and gives "subscription_invalid" immediately. Code 2 changes
        // nothing and still runs the full 12 seconds.
        std::uint32_t admission;
        const char* event;  // null: no change
    };
    const struct {
        const char* name;
        std::vector<Tick> ticks;
    } stories[] = {
        {"stays ready", {{0ms, false, true, 0, nullptr}, {250ms, false, true, 0, nullptr}}},
        {"lost, unreachable, back",
         {{0ms, false, true, 0, nullptr},
          {250ms, false, false, 0, "reconnecting"},
          {12000ms, false, false, 0, nullptr},
          {12250ms, false, false, 0, "unreachable"},
          {12500ms, false, true, 0, "connected"}}},
        {"dormant, waking, connected",
         {{0ms, true, false, 0, "dormant"},
          {60000ms, false, false, 0, "waking"},
          {60250ms, false, false, 0, nullptr},
          {60500ms, false, true, 0, "connected"}}},
        {"access ended at once",
         {{0ms, false, false, 0, "reconnecting"},
          {250ms, false, false, 4, "subscription_invalid"}}},
        {"a ready tick starts the count afresh",
         {{0ms, false, false, 0, "reconnecting"},
          {11000ms, false, true, 0, "connected"},
          {11250ms, false, false, 0, "reconnecting"},
          {20000ms, false, false, 0, nullptr},
          {23250ms, false, false, 0, "unreachable"}}},
        {"other admission codes wait for the limit",
         {{0ms, false, false, 2, "reconnecting"}, {12000ms, false, false, 2, "unreachable"}}},
    };
    for (const auto& story : stories) {
        SCOPED_TRACE(story.name);
        // tick() depends on the ticks before it, so each story needs a fresh watch.
        ConnectionWatch watch;
        for (const auto& t : story.ticks) {
            const auto got = watch.tick(t0 + t.at, t.dormant, t.ready, t.admission);
            if (t.event == nullptr) {
                EXPECT_EQ(got, std::nullopt) << "at " << t.at.count();
            } else {
                EXPECT_EQ(got, std::optional<std::string_view>(t.event)) << "at " << t.at.count();
            }
        }
    }
}

// The watcher over a real upstream (the in-process test server, short idle stretch): the
// dormancy is reported although the watcher sleeps through it, and the next stream wakes it.
asio::awaitable<void> watchRealUpstream() {
    const auto ex = co_await asio::this_coro::executor;
    testserver::Config scfg;
    scfg.psk.assign(32, 7);
    auto server = testserver::Server::create(ex, scfg).value();
    server->start();
    vantu::testing::TargetServer echoServer(ex);
    clientcore::Config cfg;
    cfg.Server = "127.0.0.1:" + std::to_string(server->localEndpoint().port());
    cfg.Mode = "none";
    // Client and server must hold the same key, so it is copied from the server's configuration.
    cfg.PSK = scfg.psk;
    cfg.Pairs = 1;
    const auto root = asiox::Context::background(ex);
    auto up = clientcore::Upstream::NewUpstream(root, 200ms, {}, cfg);
    auto sink = std::make_shared<diag::MemorySink>();
    const auto logger = diag::Logger::forSink(sink, "client", diag::Level::Info);
    WatchTiming timing;
    // Far shorter than the 200 ms idle stretch, so the brief states between two dormant phases are
    // not skipped over.
    timing.tick = 20ms;
    asiox::TaskGroup watcher(ex);
    // A child context, so the watcher can be stopped alone while root still serves the upstream.
    const asiox::Context watchCtx = root.withCancel();

    proto::Addr to;
    to.Type = proto::AddrIPv4;
    to.IP = proto::IPBytes{127, 0, 0, 1};
    to.Port = echoServer.port();
    // Reads the sink anew on each call and keeps the order of logging, which lets the loop below
    // poll it.
    const auto reasons = [&] {
        std::vector<std::string> got;
        for (const auto& e : sink->events("desktop_connection")) {
            got.emplace_back(e.at("reason").as_string());
        }
        return got;
    };
    for (int round = 0; round < 2; ++round) {
        auto s = co_await up->Open(root, to);
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        // Spawned once, since a second watcher would log every change twice. Starting it before
        // the tunnel is ready could add a "reconnecting" that the expected list does not have.
        if (round == 0) {
            // As in the client: the watcher starts once the tunnel is first ready.
            watcher.spawn(watchDesktopConnection(watchCtx, up, logger, timing));
        }
        if (s) {
            const std::string kind = "e";
            // The write error is ignored; the stream is there only to use the tunnel, and closing
            // it leaves the upstream idle so that it can go dormant.
            co_await asio::async_write(**s, asio::buffer(kind), asiox::use_nothrow);
            (*s)->close();
        }
        // Each round ends dormant; the second one was woken first.
        const std::size_t want = round == 0 ? 1 : 4;
        // At most 250 waits of 20 ms, about 5 seconds a round. If the events don't come the loop
        // simply ends, and the comparison below prints those that did.
        for (int i = 0; i < 250 && reasons().size() < want; ++i) {
            co_await asiox::sleepFor(root, 20ms);
        }
    }
    EXPECT_EQ(reasons(), (std::vector<std::string>{"dormant", "waking", "connected", "dormant"}));

    // The watcher is cancelled and awaited first, so it can't run on while the upstream it watches
    // shuts down. The upstream then closes before the servers it talks to, and each wait lets
    // pending work finish before the locals are destroyed.
    watchCtx.cancel();
    co_await watcher.wait();
    up->Close();
    co_await up->wait();
    echoServer.close();
    co_await echoServer.wait();
    co_await server->stop();
}

TEST(ConnectionWatch, ReportsDormancyAndWakingOfARealUpstream) {
    // The limit leaves room for both polling rounds of up to 5 seconds, so missing events show up
    // as a failed comparison and not as a timeout.
    testing::runCoro(watchRealUpstream, 30s);
}

}  // namespace
}  // namespace vantu::client
