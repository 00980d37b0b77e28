// The support actions of the real vantu-client against the real test web service, under the
// names and the port the client uses in production: each test process has a network and a
// hosts file of its own (see sandbox.hpp), the service's certificate comes from an authority
// made for the test, and SSL_CERT_FILE tells the client to trust it. The client is the
// shipped program; nothing in it knows about tests.
#include "config/key.hpp"
#include "desktopsupport/http.hpp"
#include "desktopsupport/report.hpp"
#include "desktopsupport/update.hpp"
#include "keyname/keyname.hpp"
#include "proto/key.hpp"
#include "sandbox.hpp"
#include "support/run_coro.hpp"
#include "textx/hex.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vantu {
namespace {

namespace ds = desktopsupport;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ProcessOutcome;

// The text that standard error ends with after any failed action; expectFailed compares against
// it.
constexpr const char* failureLine = "desktop support operation failed\n";
constexpr const char* vpnHost = "vpn.test";
// 64 hex digits, which is 32 bytes of key.
constexpr const char* hexKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The service's host and port as this build has them.
std::pair<std::string, std::string> serviceOrigin() {
    // The result is used unchecked, so VANTU_SERVICE_BASE_URL has to be a valid URI. Without a
    // port in it the HTTPS default of 443 applies.
    auto u = boost::urls::parse_uri(VANTU_SERVICE_BASE_URL);
    return {std::string(u->host()), u->has_port() ? std::string(u->port()) : "443"};
}

// Feeds both the certificates and the hosts file, so a name that resolves to the test service is
// also one its certificate covers. A new host the client contacts has to be added here.
std::vector<std::string> everyName() {
    std::vector<std::string> names{serviceOrigin().first, "api.ipify.org", "ifconfig.me", vpnHost};
    for (auto h : ds::probeHosts) {
        names.emplace_back(h);
    }
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SupportTest : public ::testing::Test {
protected:
    // Runs once, before the first test. If the sandbox cannot be had, the reason stays in skip_,
    // no certificates are made, and SetUp skips each test with that reason.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vantu-support-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        skip_ = testing::Sandbox::enter(dir_);
        if (skip_.empty()) {
            // The variables set below are inherited by the clients the tests start. SSL_CERT_DIR
            // names a folder these tests never create, so the machine's own roots do not count,
            // and XDG_CONFIG_HOME keeps the client's files inside the test folder.
            pki_ = testing::makeTestPKI(dir_, everyName());
            ::setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
            ::setenv("SSL_CERT_DIR", (dir_ + "/no-more-roots").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        }
    }
    // Runs after a skipped suite too, because the folder is made before the sandbox is tried.
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        // Puts back what single tests change: one leaves a name out of the hosts file, another
        // plants a remembered tunnel address under the config folder. The request log goes as
        // well, so counts start from zero.
        testing::Sandbox::mapToLoopback(everyName());
        std::filesystem::remove_all(dir_ + "/reports");
        std::filesystem::create_directories(dir_ + "/reports");
        std::filesystem::remove(requestLog());
        std::filesystem::remove_all(dir_ + "/config");
    }

    // stranger has the right names from the wrong authority, wrongHost the right authority but the
    // wrong name, so each fails exactly one of the two checks.
    enum class Cert { service, stranger, wrongHost };

    // The test service on the service's port (and 443 for the sites and echo services),
    // answering every other name lookup with "no such name".
    testing::WebService service(std::vector<std::string> flags, Cert cert = Cert::service) {
        const auto [host, port] = serviceOrigin();
        std::vector<std::string> args{"-listen", "127.0.0.1:" + port};
        // The sites and echo services are reached on 443 whatever port the base URL has. When that
        // port is 443 already, a second listener on it would clash with the first.
        if (port != "443") {
            args.insert(args.end(), {"-listen", "127.0.0.1:443"});
        }
        const std::string* certFile = &pki_.certFile;
        const std::string* keyFile = &pki_.keyFile;
        if (cert == Cert::stranger) {
            certFile = &pki_.strangerCertFile;
            keyFile = &pki_.strangerKeyFile;
        } else if (cert == Cert::wrongHost) {
            certFile = &pki_.wrongHostCertFile;
            keyFile = &pki_.wrongHostKeyFile;
        }
        args.insert(args.end(), {"-cert", *certFile, "-key", *keyFile, "-dns", "127.0.0.1:53",
                                 "-request-log", requestLog(), "-reports-dir", dir_ + "/reports"});
        // The test's own flags come after the common ones.
        args.insert(args.end(), flags.begin(), flags.end());
        auto s = testing::startWebService(args);
        // A service that did not announce its address is reported here, and the test goes on. The
        // returned object holds the process, and loops make one per pass because each service
        // listens on the same ports.
        EXPECT_FALSE(s.address.empty());
        return s;
    }

    // The 20 seconds are well above the five that a manifest request may take and the eight that
    // the slow service waits, so this limit does not hide the client's own. `env` is passed on for
    // runs that need other certificate places.
    static ProcessOutcome client(const std::string& action, const std::string& input,
                                 const std::vector<std::string>& env = {}) {
        return testing::runProcess({VANTU_CLIENT_PATH, "-desktop-support", action}, input, 20s,
                                   env);
    }

    static std::string requestLog() { return dir_ + "/requests.log"; }

    // The requests the service saw, one line each: method, host, target, Cache-Control,
    // User-Agent and Content-Type, tab-separated.
    static std::vector<std::string> requests() {
        // A log that does not exist gives an empty list, so "no request" needs no special case in
        // the tests.
        std::vector<std::string> lines;
        std::ifstream in(requestLog());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Truncates, so a loop can reuse one name for each of its cases.
    static std::string file(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    static std::string baseURL() { return VANTU_SERVICE_BASE_URL; }

    static inline std::string dir_;
    static inline std::string skip_;
    static inline testing::TestPKI pki_;
};

// A failure means status 1, nothing on standard output and a single line on standard error. The
// first newline has to be the last character, which rules out further lines of detail; an empty
// text already fails at ends_with.
void expectFailed(const ProcessOutcome& r, const std::string& what) {
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(r.err.ends_with(failureLine) && r.err.find('\n') == r.err.size() - 1)
        << what << ": " << r.err;
}

// The values are pasted in without escaping, so they must not contain quotes or backslashes. The
// checksum is 64 times 'a', which has the length of a SHA-256 in hex; no artifact is downloaded
// here.
std::string manifest(const std::string& version, const std::string& path,
                     const std::string& minimumOS, int schema = 1,
                     const std::string& key = "macos") {
    return R"({"schema":)" + std::to_string(schema) + R"(,"artifacts":{")" + key +
           R"(":{"version":")" + version + R"(","path":")" + path + R"(","sha256":")" +
           std::string(64, 'a') + R"(","minimumOS":")" + minimumOS + R"("}}})";
}

// ---- update ----

TEST_F(SupportTest, UpdateFollowsTheManifest) {
    // Compared byte for byte, so the indentation and the final newline are part of what the client
    // promises.
    const std::string offer = "{\n  \"version\": \"1.0.10\",\n  \"url\": \"" + baseURL() +
                              "/download/tobiri-macos-1.0.10.dmg\"\n}\n";
    const std::string good = manifest("1.0.10", "/download/tobiri-macos-1.0.10.dmg", "13.0");
    // Blanks after the document keep it valid JSON while bringing it to exactly maxManifestBytes.
    // The case that adds one more blank is then a single byte over, so the two cases pin the limit
    // from both sides.
    std::string padded = good;
    padded.resize(ds::maxManifestBytes, ' ');
    struct Case {
        const char* name;
        std::string manifest;  // empty: a redirect instead
        std::string request;
        std::string want;  // empty: the action fails
    };
    // "null" with status 0 means the manifest was fine but has nothing to offer; an empty `want`
    // means the request or the manifest was refused. Versions have to be compared by number: as
    // text, "1.0.10" would sort before "1.0.9". An OS of "13" meets a minimum of "13.0", so a
    // missing group counts as zero.
    const Case cases[] = {
        {"newer release", good,
         R"({"version":"1.0.9","os":"14.1"})"
         "\n",
         offer},
        {"same release", good, R"({"version":"1.0.10","os":"14.1"})", "null\n"},
        {"below the minimum OS", good, R"({"version":"1.0.9","os":"12.7"})", "null\n"},
        {"at the minimum OS", good, R"({"version":"1.0.9","os":"13"})", offer},
        {"no macOS artifact", manifest("9.9", "/download/tobiri-macos-9.9.dmg", "1", 1, "win"),
         R"({"version":"1.0","os":"13"})", "null\n"},
        {"manifest of exactly the limit", padded, R"({"version":"1.0.9","os":"14"})", offer},
        {"path differs by case", manifest("1.0.10", "/download/Tobiri-macos-1.0.10.dmg", "13"),
         R"({"version":"1.0.9","os":"14"})", ""},
        {"four-group request version", good, R"({"version":"1.0.0.1","os":"14"})", ""},
        {"empty OS", good, R"({"version":"1.0.9","os":""})", ""},
        {"schema 2", manifest("1.0.10", "/download/tobiri-macos-1.0.10.dmg", "13", 2),
         R"({"version":"1.0.9","os":"14"})", ""},
        {"manifest over the limit", padded + " ", R"({"version":"1.0.9","os":"14"})", ""},
        {"redirect", "", R"({"version":"1.0.9","os":"14"})", ""},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case, since the check at the end compares the whole list of
        // requests.
        std::filesystem::remove(requestLog());
        auto s = c.manifest.empty()
                     ? service({"-manifest-redirect", baseURL() + "/download/other.json"})
                     : service({"-manifest", file("manifest.json", c.manifest)});
        const auto r = client("update", c.request);
        if (c.want.empty()) {
            expectFailed(r, c.name);
        } else {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_EQ(r.out, c.want) << c.name;
        }
        // One plain request, never a second one after a redirect.
        EXPECT_EQ(requests(), std::vector<std::string>{"GET\t" + serviceOrigin().first +
                                                       "\t/download/releases.json\tno-cache\t\t"})
            << c.name;
    }
}

TEST_F(SupportTest, UpdateRequestIsReadStrictly) {
    auto s = service({"-manifest", file("manifest.json",
                                        manifest("2.0", "/download/tobiri-macos-2.0.dmg", "1"))});
    // In order: a member that is not known, a second document after the first, and a number where
    // text is expected.
    const char* bad[] = {
        R"({"version":"1.0","os":"14","channel":"beta"})",
        R"({"version":"1.0","os":"14"}{"version":"1.0","os":"14"})",
        R"({"version":"1.0","os":14})",
    };
    for (const char* input : bad) {
        expectFailed(client("update", input), input);
    }
    expectFailed(client("update", std::string(1025, ' ')), "1025 bytes");
    // Each bad input has to be refused before the service is contacted.
    EXPECT_TRUE(requests().empty());
    // Strictness stops at the case of member names and at trailing white space: "Version", "OS"
    // and two newlines are accepted.
    EXPECT_EQ(client("update", R"({"Version":"1.0","OS":"14"})"
                               "\n\n")
                  .status,
              0);
}

TEST_F(SupportTest, RefusesAnUnknownAuthorityAndAWrongHostName) {
    // The manifest and the request would lead to an offer under the right certificate, so the
    // refusal can only come from the handshake.
    const std::string m =
        file("manifest.json", manifest("2.0", "/download/tobiri-macos-2.0.dmg", "1"));
    for (Cert cert : {Cert::stranger, Cert::wrongHost}) {
        auto s = service({"-manifest", m}, cert);
        expectFailed(client("update", R"({"version":"1.0","os":"14"})"),
                     cert == Cert::stranger ? "unknown authority" : "wrong host name");
    }
    EXPECT_TRUE(requests().empty());  // no request ever left the refused handshakes
}

TEST_F(SupportTest, TrustsWhatTheDefaultPlacesHold) {
    // One service serves both runs below; what changes is where the client is told to look for
    // authorities.
    auto s = service({"-manifest", file("manifest.json",
                                        manifest("2.0", "/download/tobiri-macos-2.0.dmg", "1"))});
    const std::string request = R"({"version":"1.0","os":"14"})";
    // The authority in a hashed folder (SSL_CERT_DIR) and no bundle file.
    const std::string folder = dir_ + "/hashed";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(pki_.caFile, folder + "/test-authority.pem",
                               std::filesystem::copy_options::overwrite_existing);
    // OpenSSL finds certificates in a folder by file names made from a hash of the subject. Rehash
    // creates those links; the copied file alone would not be found.
    ASSERT_EQ(testing::runProcess({"/usr/bin/openssl", "rehash", folder}, "").status, 0);
    // Names a file that does not exist, which leaves the folder as the one place that can hold the
    // authority.
    const std::string noBundle = "SSL_CERT_FILE=" + dir_ + "/no-bundle.pem";
    const auto fromFolder = client("update", request, {noBundle, "SSL_CERT_DIR=" + folder});
    EXPECT_EQ(fromFolder.status, 0) << fromFolder.err;
    // Neither place holds it.
    expectFailed(client("update", request, {noBundle, "SSL_CERT_DIR=" + dir_ + "/no-more-roots"}),
                 "no place holds the authority");
    // The one request belongs to the first run; the second ended before sending any.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SupportTest, GivesUpOnAServiceSlowerThanTheLimit) {
    // The service answers after eight seconds. A client that waited for it would end above the
    // upper bound checked below, so passing shows that the client gave up by itself.
    auto s = service({"-manifest",
                      file("manifest.json", manifest("2.0", "/download/tobiri-macos-2.0.dmg", "1")),
                      "-delay-ms", "8000"});
    const auto r = client("update", R"({"version":"1.0","os":"14"})");
    expectFailed(r, "slow service");
    // The manifest request has five seconds.
    EXPECT_GE(r.elapsed, 4900ms);
    // Leaves two seconds over the limit for starting and ending the process on a busy machine.
    EXPECT_LT(r.elapsed, 7000ms);
}

TEST_F(SupportTest, UnknownActionFails) {
    // No service is running here; the action name alone has to cause the failure.
    expectFailed(client("upgrade", "{}"), "upgrade");
}

// ---- collect and send ----

std::string accessLink() {
    return "vantu://" + std::string(vpnHost) + "/" + hexKey;
}

// The request as the app would send it, with a full access link as its key. `events` is present
// even when empty, in which case the report is expected to leave the member out.
json::object collectRequest(const std::string& protocol, std::vector<std::string> events) {
    json::object o;
    o["version"] = "1.4.2";
    o["os"] = "14.5";
    o["mode"] = "system";
    o["protocol"] = protocol;
    o["state"] = "connected";
    o["key"] = accessLink();
    json::array e;
    for (auto& ev : events) {
        e.emplace_back(ev);
    }
    o["events"] = e;
    return o;
}

// A listener on loopback at `port`, standing in for the user's tunnel server.
struct TunnelServer {
    // Nothing calls accept. The kernel completes connections into the backlog of eight, so an "ok"
    // for the tunnel server means that a TCP connection was made and no more.
    explicit TunnelServer(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Needs the port to be free on loopback, which the private network provides unless the
        // test service listens there too.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    ~TunnelServer() { ::close(fd); }
    int fd;
};

// Writes the file the client would have left after an earlier connection: the name is the SHA-256
// of the host in hex plus ".txt", the content one address and a newline. `configDir` has to be the
// folder XDG_CONFIG_HOME points to. If the client's layout changes, this has to follow, or the
// "cached" check fails.
void rememberTunnelAddress(const std::string& configDir, const std::string& host,
                           const std::string& address) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(host.data()), host.size(), digest);
    const std::string name = textx::hexEncode(digest);
    const std::string folder = configDir + "/vantu/server-addresses";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name + ".txt") << address << "\n";
}

TEST_F(SupportTest, CollectReportsTheNetworkAndSendUploadsIt) {
    TunnelServer tunnel(80);  // "video" reaches the server on port 80
    rememberTunnelAddress(dir_ + "/config", vpnHost, "192.0.2.7");
    auto s = service({"-public-ip", "203.0.113.9", "-receipt", "ABCDEFGHIJKLMNOPQRSTUVWXY2"});
    std::vector<std::string> events;
    // Eleven well-formed events and one malformed one make twelve, which is more than a report may
    // hold.
    for (int i = 0; i < 11; ++i) {
        events.push_back("event_" + std::to_string(i));
    }
    events.push_back("Bad Event");
    const auto collected = client("collect", json::serialize(collectRequest("video", events)));
    ASSERT_EQ(collected.status, 0) << collected.err;
    // The link with the key goes in on standard input; only the short hint derived from it may
    // come out.
    EXPECT_EQ(collected.out.find(hexKey), std::string::npos) << "the key leaked into the report";

    const json::value report = json::parse(collected.out);
    const auto& r = report.as_object();
    EXPECT_EQ(r.at("platform"), "darwin");
    EXPECT_EQ(r.at("arch"), "amd64");
    EXPECT_EQ(r.at("version"), "1.4.2");
    EXPECT_EQ(r.at("protocol"), "video");
    // The expected hint is computed from the same key with the client's own function, so the test
    // fixes where the value comes from and not how it looks.
    EXPECT_EQ(r.at("keyId").as_string(), proto::KeyHint(*config::DecodePSK(hexKey)));
    EXPECT_EQ(r.at("interfaces"), 0);  // the sandbox has loopback only
    EXPECT_FALSE(r.contains("local"));
    EXPECT_EQ(r.at("publicIp"), "203.0.113.9");
    const auto& vpn = r.at("vpn").as_object();
    EXPECT_EQ(vpn.at("host"), vpnHost);
    EXPECT_EQ(vpn.at("ips"), json::parse(R"(["127.0.0.1"])"));
    EXPECT_EQ(vpn.at("dns"), "ok");
    EXPECT_EQ(vpn.at("response"), "ok");
    EXPECT_EQ(vpn.at("peer"), "127.0.0.1");
    EXPECT_EQ(vpn.at("cached"), json::parse(R"(["192.0.2.7"])"));
    // The tunnel server is probed by connection alone, so there is no HTTP status to report.
    EXPECT_FALSE(vpn.contains("httpStatus"));
    const auto& sites = r.at("sites").as_array();
    // Has to stop the test on a mismatch, because the loop below indexes probeHosts by position.
    ASSERT_EQ(sites.size(), ds::probeHosts.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const auto& site = sites[i].as_object();
        EXPECT_EQ(site.at("host").as_string(), ds::probeHosts[i]);
        EXPECT_EQ(site.at("ips"), json::parse(R"(["127.0.0.1"])"));
        EXPECT_EQ(site.at("dns"), "ok");
        EXPECT_EQ(site.at("response"), "ok");
        EXPECT_EQ(site.at("httpStatus"), 200);
        // These two members belong to the tunnel server's entry; "send" refuses them in a site.
        EXPECT_FALSE(site.contains("peer") || site.contains("cached"));
    }
    // Of the twelve events the last ten are kept, event_2 to event_10 and "Bad Event", and the
    // malformed one is then dropped. That leaves nine. Dropping it first would have kept event_1
    // as well.
    json::array wantEvents;
    for (int i = 2; i < 11; ++i) {
        wantEvents.emplace_back("event_" + std::to_string(i));
    }
    EXPECT_EQ(r.at("events"), wantEvents);

    // What "collect" gives, "send" takes as it is, and the service receives the same report.
    const auto sent = client("send", collected.out);
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "{\n  \"id\": \"ABCDEFGHIJKLMNOPQRSTUVWXY2\"\n}\n");
    // Compared as parsed values, so the spacing of the stored file does not matter. SetUp emptied
    // the folder, which makes this the first report.
    EXPECT_EQ(json::parse(readFile(dir_ + "/reports/report-1.json")), report);

    // Looks for lines anywhere in the log, so the order in which the probes arrive is left open.
    // The tabs stand for empty fields: the echo service gets a User-Agent, the site probe and the
    // upload none.
    const auto log = requests();
    const std::string ua = "tobiri network diagnostics";
    EXPECT_NE(
        std::find(log.begin(), log.end(), "GET\tapi.ipify.org\t/?format=json\t\t" + ua + "\t"),
        log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "HEAD\tyoutube.com\t/\t\t\t"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "POST\t" + serviceOrigin().first +
                            "\t/api/desktop/diagnostics\t\t\tapplication/json"),
              log.end());
}

TEST_F(SupportTest, CollectRecordsWhatCannotBeReached) {
    // youtube.com is not in the hosts file, nothing listens where the tunnel server should be,
    // and the first echo service answers with a carrier-grade NAT address.
    auto names = everyName();
    // Without a hosts entry the name goes to the private name server, which answers that it does
    // not exist. SetUp restores the entry for the next test.
    names.erase(std::find(names.begin(), names.end(), "youtube.com"));
    testing::Sandbox::mapToLoopback(names);
    auto s = service({"-public-ip", "100.64.1.1", "-public-ip-text", "198.51.100.7"});
    const auto r = client("collect", json::serialize(collectRequest("http-chunked", {})));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto report = json::parse(r.out).as_object();
    EXPECT_EQ(report.at("publicIp"), "198.51.100.7");
    EXPECT_FALSE(report.contains("events"));
    // youtube.com is the second probe host; the line below confirms that the index still fits. A
    // failed lookup leaves nothing to connect to, hence "skipped" with zero milliseconds and no
    // addresses.
    const auto& youtube = report.at("sites").as_array()[1].as_object();
    EXPECT_EQ(youtube.at("host"), "youtube.com");
    EXPECT_EQ(youtube.at("dns"), "not_found");
    EXPECT_EQ(youtube.at("response"), "skipped");
    EXPECT_EQ(youtube.at("responseMs"), 0);
    EXPECT_EQ(youtube.at("ips"), json::array());
    EXPECT_FALSE(youtube.contains("httpStatus"));
    const auto& vpn = report.at("vpn").as_object();
    EXPECT_EQ(vpn.at("response"), "connection_refused");  // port 8080 for http-chunked
    EXPECT_FALSE(vpn.contains("peer"));
    EXPECT_FALSE(vpn.contains("cached"));

    // Such a report still passes "send".
    EXPECT_EQ(client("send", r.out).status, 0);
}

TEST_F(SupportTest, CollectWithABareKeyProbesNoTunnelServer) {
    auto s = service({});  // neither echo service knows an address
    auto req = collectRequest("video", {});
    // A bare key has no host in it, so there is no tunnel server to probe. The report leaves out
    // the hint as well, although the key itself is well formed.
    req["key"] = hexKey;
    const auto r = client("collect", json::serialize(req));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto report = json::parse(r.out).as_object();
    EXPECT_FALSE(report.contains("keyId"));
    EXPECT_FALSE(report.contains("vpn"));
    EXPECT_FALSE(report.contains("publicIp"));
}

// A report that passes every rule; each case of the table breaks one.
json::object validReport() {
    // Serves as the pattern for the sites and, slightly changed, for the tunnel server.
    json::object site;
    site["ips"] = json::parse(R"(["127.0.0.1","::1"])");
    site["dnsMs"] = 3;
    site["dns"] = "ok";
    site["responseMs"] = 40;
    site["response"] = "ok";
    site["httpStatus"] = 301;
    json::array sites;
    for (auto h : ds::probeHosts) {
        // A copy for each host, so a case can break one site without touching the others.
        json::object one = site;
        one["host"] = h;
        sites.push_back(one);
    }
    json::object vpn = site;
    // The tunnel server's entry has no HTTP status, but it may carry the peer and the cached
    // addresses that a site may not.
    vpn.erase("httpStatus");
    vpn["host"] = "vpn.example.net";
    vpn["peer"] = "192.0.2.1";
    vpn["cached"] = json::parse(R"(["192.0.2.1","2001:db8::1"])");
    json::object r;
    r["platform"] = "darwin";
    r["arch"] = "arm64";
    r["version"] = "1.4.2";
    r["os"] = "14.5";
    r["mode"] = "local";
    r["protocol"] = "http-chunked";
    r["state"] = "reconnecting";
    r["keyId"] = std::string(32, 'e');
    r["interfaces"] = 2;
    r["local"] = json::parse(R"(["192.168.1.20","192.168.1.0/24","fe80::/64"])");
    r["publicIp"] = "203.0.113.9";
    r["vpn"] = vpn;
    r["sites"] = sites;
    // The longer delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string too early.
    r["events"] = json::parse(R"x(["connected","pair_failed (timeout)"])x");
    return r;
}

// Returns a reference into `r`, so changes reach the report. It is valid until the array changes
// size, and `i` must be below the number of sites.
json::object& siteOf(json::object& r, std::size_t i) {
    return r["sites"].as_array()[i].as_object();
}

TEST_F(SupportTest, SendRefusesEveryReportThatBreaksARule) {
    auto s = service({});
    // `rule` labels a failure; `breakIt` changes a report in place. The lambdas capture nothing
    // and so convert to a plain function pointer.
    struct Case {
        const char* rule;
        void (*breakIt)(json::object&);
    };
    // The limits are tested one step outside, as with 1025 interfaces, 5501 ms or status 600. The
    // report with edge values further down takes the last allowed numbers.
    const Case cases[] = {
        {"platform", [](json::object& r) { r["platform"] = "linux"; }},
        {"arch", [](json::object& r) { r["arch"] = "x86"; }},
        {"version", [](json::object& r) { r["version"] = "1.2.3.4"; }},
        {"os", [](json::object& r) { r["os"] = ""; }},
        {"mode", [](json::object& r) { r["mode"] = "auto"; }},
        {"protocol", [](json::object& r) { r["protocol"] = "none"; }},
        {"state", [](json::object& r) { r["state"] = "sleeping"; }},
        {"interfaces below 0", [](json::object& r) { r["interfaces"] = -1; }},
        {"interfaces above 1024", [](json::object& r) { r["interfaces"] = 1025; }},
        {"17 local entries",
         [](json::object& r) {
             json::array a;
             for (int i = 0; i < 17; ++i) {
                 a.emplace_back("10.0.0." + std::to_string(i));
             }
             r["local"] = a;
         }},
        {"local entry", [](json::object& r) { r["local"] = json::parse(R"(["10.0.0.0/33"])"); }},
        {"local zone", [](json::object& r) { r["local"] = json::parse(R"(["fe80::1%en0"])"); }},
        {"two sites", [](json::object& r) { r["sites"].as_array().pop_back(); }},
        {"11 events",
         [](json::object& r) {
             json::array a;
             for (int i = 0; i < 11; ++i) {
                 a.emplace_back("e");
             }
             r["events"] = a;
         }},
        {"event shape", [](json::object& r) { r["events"] = json::parse(R"(["Connected"])"); }},
        {"private public address", [](json::object& r) { r["publicIp"] = "10.0.0.1"; }},
        {"shared public address", [](json::object& r) { r["publicIp"] = "100.64.1.1"; }},
        {"unique-local public address", [](json::object& r) { r["publicIp"] = "fd00::1"; }},
        {"key id", [](json::object& r) { r["keyId"] = std::string(32, 'E'); }},
        {"vpn host", [](json::object& r) { r["vpn"].as_object()["host"] = "bad_host"; }},
        {"vpn peer", [](json::object& r) { r["vpn"].as_object()["peer"] = "vpn.example.net"; }},
        {"vpn nine cached",
         [](json::object& r) {
             json::array a;
             for (int i = 0; i < 9; ++i) {
                 a.emplace_back("192.0.2." + std::to_string(i));
             }
             r["vpn"].as_object()["cached"] = a;
         }},
        {"site order", [](json::object& r) { siteOf(r, 0)["host"] = "google.com"; }},
        {"site peer", [](json::object& r) { siteOf(r, 1)["peer"] = "127.0.0.1"; }},
        {"site cached",
         [](json::object& r) { siteOf(r, 2)["cached"] = json::parse(R"(["127.0.0.1"])"); }},
        {"nine ips",
         [](json::object& r) {
             json::array a;
             for (int i = 0; i < 9; ++i) {
                 a.emplace_back("192.0.2." + std::to_string(i));
             }
             siteOf(r, 0)["ips"] = a;
         }},
        {"ip entry", [](json::object& r) { siteOf(r, 0)["ips"] = json::parse(R"(["::g"])"); }},
        {"dnsMs above 5500", [](json::object& r) { siteOf(r, 0)["dnsMs"] = 5501; }},
        {"responseMs below 0", [](json::object& r) { siteOf(r, 0)["responseMs"] = -1; }},
        {"httpStatus 99", [](json::object& r) { siteOf(r, 0)["httpStatus"] = 99; }},
        {"httpStatus 600", [](json::object& r) { siteOf(r, 0)["httpStatus"] = 600; }},
        {"dns word", [](json::object& r) { siteOf(r, 0)["dns"] = "skipped"; }},
        {"response word", [](json::object& r) { siteOf(r, 0)["response"] = "refused"; }},
        {"unknown member", [](json::object& r) { r["hostname"] = "mac"; }},
        {"unknown probe member", [](json::object& r) { siteOf(r, 0)["tls"] = "1.3"; }},
    };
    for (const auto& c : cases) {
        // Starts from a fresh report each time, so broken rules do not add up and a refusal
        // belongs to the case that is named.
        json::object r = validReport();
        c.breakIt(r);
        expectFailed(client("send", json::serialize(r)), c.rule);
    }
    // Input is limited before it is parsed: white space counts too.
    std::string padded = json::serialize(validReport());
    // The blanks keep the JSON valid, so one byte over the limit is the only thing wrong with it.
    padded.resize(ds::MaxReportBytes + 1, ' ');
    expectFailed(client("send", padded), "input over 8192 bytes");
    EXPECT_TRUE(requests().empty()) << "an invalid report reached the service";

    // The report the cases start from passes, rules at their edges included.
    json::object edge = validReport();
    // Each number is one below a value refused above: 1024 against 1025, 5500 against 5501 and 599
    // against 600.
    edge["interfaces"] = 1024;
    siteOf(edge, 0)["dnsMs"] = 5500;
    siteOf(edge, 0)["httpStatus"] = 599;
    // The pair that "collect" writes for a name that does not resolve.
    siteOf(edge, 1)["dns"] = "not_found";
    siteOf(edge, 1)["response"] = "skipped";
    for (const auto& report : {validReport(), edge}) {
        const auto r = client("send", json::serialize(report));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Exactly the two accepted reports arrived; the log was still empty before them.
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(SupportTest, SendReportsWhatTheServiceAnswered) {
    const std::string report = json::serialize(validReport());
    {
        // The block ends this service before the loop below starts others on the same ports.
        // Status 429 counts as an answer, so the client succeeds and says that it was limited.
        auto s = service({"-report-status", "429"});
        const auto r = client("send", report);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\n  \"limited\": true\n}\n");
    }
    // A receipt has to be 26 characters in upper case, like the one in the collect test. The first
    // bad one is a character short, the second has the right length in the wrong case.
    const std::vector<std::vector<std::string>> failing = {
        {"-report-status", "500"},
        {"-report-status", "302"},
        {"-receipt", "ABCDEFGHIJKLMNOPQRSTUVWXY"},   // 25 characters
        {"-receipt", "abcdefghijklmnopqrstuvwxyz"},  // lower case
    };
    for (const auto& flags : failing) {
        auto s = service(flags);
        expectFailed(client("send", report), flags[0] + " " + flags[1]);
    }
}

// ---- public-ip ----

TEST_F(SupportTest, PublicIPAsksTheEchoServicesInTurn) {
    struct Case {
        std::vector<std::string> flags;
        const char* want;
    };
    // The first service wins when it gives a public address. A private, shared or unique-local
    // one, or none, moves the client on to the second. If that fails too, the address is empty and
    // the action still succeeds.
    const Case cases[] = {
        {{"-public-ip", "203.0.113.9", "-public-ip-text", "198.51.100.7"}, "203.0.113.9"},
        {{"-public-ip", "10.0.0.1", "-public-ip-text", "198.51.100.7"}, "198.51.100.7"},
        {{"-public-ip-text", "198.51.100.7"}, "198.51.100.7"},
        {{"-public-ip", "fd00::1", "-public-ip-text", "100.64.1.1"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        auto s = service(c.flags);
        // Standard input is never read: the answer comes even while it stays open.
        const auto r = client("public-ip", "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("{\n  \"ip\": \"") + c.want + "\"\n}\n") << c.want;
    }
}

// ---- key-name ----

std::string names(const std::string& name) {
    // Maps the access link of the tests to `name`, in the form the service reads through -names.
    json::object o;
    o[accessLink()] = name;
    return json::serialize(o);
}

TEST_F(SupportTest, KeyNameAsksTheServiceWithAProof) {
    auto s = service({"-names", file("names.json", names("Work laptop"))});
    // The member is spelled "Key" here and "key" in the second lookup; both are accepted.
    const std::string request = json::serialize(json::object{{"Key", accessLink()}});
    const auto named = client("key-name", request);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "{\n  \"name\": \"Work laptop\"\n}\n");
    // A second lookup sends a fresh proof, which the service (refusing replays) accepts too.
    EXPECT_EQ(client("key-name", R"({"key":")" + accessLink() + R"("})").out, named.out);

    // A key the service has no name for, and a bare key, answer the empty name; the bare
    // key is never sent.
    const std::string unknown = "vantu://" + std::string(vpnHost) + "/" + std::string(64, 'f');
    EXPECT_EQ(client("key-name", R"({"Key":")" + unknown + R"("})").out,
              "{\n  \"name\": \"\"\n}\n");
    // Counting before and after shows that the bare key caused no request, which the empty name
    // alone would not prove.
    const auto before = requests().size();
    EXPECT_EQ(client("key-name", std::string(R"({"Key":")") + hexKey + R"("})").out,
              "{\n  \"name\": \"\"\n}\n");
    EXPECT_EQ(requests().size(), before);
    // Fails because of the extra "Name" member.
    expectFailed(client("key-name", R"({"Key":"x","Name":"y"})"), "unknown member");
}

TEST_F(SupportTest, KeyNameRefusesAnswersThatAreNoName) {
    const std::string request = json::serialize(json::object{{"Key", accessLink()}});
    // A name is refused when it is longer than 64 bytes, empty or holds a control character: the
    // \t is a JSON escape that decodes to a tab. The fourth body breaks off in the middle of the
    // document.
    const std::vector<std::string> bodies = {
        R"({"name":")" + std::string(65, 'n') + R"("})",
        R"({"name":""})",
        R"({"name":"tab\there"})",
        R"({"name":)",
        R"({"name":")" + std::string(500, 'n') + R"("})",  // over 512 bytes
    };
    for (const auto& body : bodies) {
        auto s = service({"-names", file("names.json", names("x")), "-name-body", body});
        // The label is cut to 40 characters to keep messages short for the long bodies.
        expectFailed(client("key-name", request), body.substr(0, 40));
    }
    // Statuses other than 200 and 404, a redirect among them, are no answer either.
    for (const char* status : {"302", "500"}) {
        // Cleared so that the count below covers this status alone; a followed redirect would show
        // up as a second request.
        std::filesystem::remove(requestLog());
        auto s = service({"-names", file("names.json", names("x")), "-name-status", status});
        expectFailed(client("key-name", request), status);
        EXPECT_EQ(requests().size(), 1u) << "the redirect was followed";
    }
    // 64 bytes is still a name.
    auto s = service({"-names", file("names.json", names("x")), "-name-body",
                      R"({"name":")" + std::string(64, 'n') + R"(","extra":1} trailing)"});
    // Answers are read more loosely than requests: the extra member and the text after the
    // document do no harm.
    EXPECT_EQ(client("key-name", request).status, 0);
}

// The service's side of the proof, asked directly.
struct ProofExchange {
    std::string body;
    unsigned status = 0;
};
// Carries the body into postProof and the status out of it. post fills it before the coroutine
// runs and reads it afterwards, so only one exchange can be under way at a time.
ProofExchange exchange;

// Sends the body through the client's own HTTP code, but from the test process, so the test can
// choose proofs that the shipped program would not send.
asio::awaitable<void> postProof() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const ds::DirectClient client;
    ds::Request req;
    req.Method = ds::http::verb::post;
    req.URL = std::string(VANTU_SERVICE_BASE_URL) + std::string(keyname::keyNamePath);
    req.Header.emplace_back("Content-Type", "application/json");
    req.Body = exchange.body;
    auto answer =
        co_await client.Do(asiox::Context::background(ex).withTimeout(5s), std::move(req), 512);
    // Zero stands for no answer at all, which no real HTTP status can be confused with.
    exchange.status = answer ? answer->Status : 0;
}

// Returns the service's status for `proof`. The ten seconds around the coroutine exceed the five
// the request has, so a slow service ends as status 0 from the request's own limit.
unsigned post(const keyname::Proof& proof) {
    exchange.body = json::serialize(keyname::toJSON(proof));
    testing::runCoro([] { return postProof(); }, 10s);
    return exchange.status;
}

TEST_F(SupportTest, ServiceChecksTheKeyNameProof) {
    auto s = service({"-names", file("names.json", names("Work laptop"))});
    const auto key = *config::DecodePSK(hexKey);
    // Whole seconds since the epoch, the unit in which the proof carries its time.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const keyname::Proof good = keyname::makeProof(key, now);
    // The same proof is sent twice: the first use is accepted and the second refused.
    EXPECT_EQ(post(good), 200u);
    EXPECT_EQ(post(good), 403u) << "a replayed proof was taken";

    // Each change starts from a newly made proof and not from the spent one above.
    auto tampered = keyname::makeProof(key, now);
    // Picks a digit that surely differs: 'a' becomes 'b', anything else becomes 'a'. Writing a
    // fixed digit would leave the proof intact whenever it was there already.
    tampered.mac[10] = tampered.mac[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(post(tampered), 403u);
    tampered = keyname::makeProof(key, now);
    // The time changes while the MAC stays as it was, so the refusal shows that the MAC covers the
    // time.
    tampered.time -= 1;
    EXPECT_EQ(post(tampered), 403u);
    // This proof is made properly for a moment one hour ago, so its age is what gets it refused.
    EXPECT_EQ(post(keyname::makeProof(key, now - 3600)), 403u) << "a stale proof was taken";
    auto stranger = *config::DecodePSK(std::string(64, 'f'));
    // A sound proof for a key without a name gets 404 and not 403, which lets the client tell "no
    // name" from a refusal.
    EXPECT_EQ(post(keyname::makeProof(stranger, now)), 404u);
}

}  // namespace
}  // namespace vantu
