// The direct HTTPS client against the real test service, reached through a dial function of
// the test's own: the client never resolves a name itself, so no root is needed.
#include "asiox/errors.hpp"
#include "desktopsupport/errors.hpp"
#include "desktopsupport/http.hpp"
#include "sandbox.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantu {
namespace {

namespace ds = desktopsupport;
using namespace std::chrono_literals;
using testing::TestPKI;

// The certificates of the whole program; SSL_CERT_FILE must name the authority before the
// first client builds the shared TLS settings.
class PKIEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vantu-http-client-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // The certificate covers these two names only; a URL with another host has to fail
        // verification. Both SSL_CERT variables are redirected so that OpenSSL's default locations
        // do not supply further authorities.
        pki = testing::makeTestPKI(dir, {"facebook.com", "tobiri.example"});
        ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
        ::setenv("SSL_CERT_DIR", (dir + "/none").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static inline std::string dir;
    static inline TestPKI pki;
};

// The initializer runs before main, which registers the environment in time for its SetUp to
// precede the first test. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PKIEnvironment);

// What the current test's coroutine talks to, and what it learned.
struct Shared {
    std::string url;
    unsigned short port = 0;
    ds::ClientLimits limits;
    std::chrono::milliseconds timeout{5000};
    std::vector<std::string> dialled;
    // Starts out as a success, so a test that expects a failure passes only if fetch stored an
    // error here.
    boost::system::result<ds::Response> answer = ds::Response{};
    std::size_t bodyLimit = 4096;
    ds::http::verb method = ds::http::verb::get;
};
Shared shared;

// Every address goes to the test service on loopback, whatever name the URL has.
asio::awaitable<transport::ConnResult> dialService(asiox::Context ctx, std::string network,
                                                   std::string address) {
    // Recorded before the address is replaced by loopback, so tests see the host and port the
    // client asked for, such as "facebook.com:443".
    shared.dialled.push_back(address);
    co_return co_await transport::dialTCP(ctx, network, "127.0.0.1:" + std::to_string(shared.port),
                                          5s);
}

asio::awaitable<void> fetch() {
    // Built anew for each fetch, after the test has set shared.limits; later changes to the limits
    // apply to the next run.
    const ds::DirectClient client(
        [](const asiox::Context& ctx, const std::string& network, const std::string& address) {
            // dialService takes its parameters by value, so its coroutine frame keeps its own
            // copies and does not depend on the references passed to this lambda.
            return dialService(ctx, network, address);
        },
        shared.limits);
    ds::Request req;
    req.Method = shared.method;
    req.URL = shared.url;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The time allowed starts counting here, before the connection is dialled, so connecting and
    // the TLS handshake use it up too.
    const auto ctx = asiox::Context::background(ex).withTimeout(shared.timeout);
    shared.answer = co_await client.Do(ctx, std::move(req), shared.bodyLimit);
}

class DirectClientTest : public ::testing::Test {
protected:
    // `shared` is global. Without this reset, limits, timeouts and dialled addresses would carry
    // over from one test to the next; between runs inside one test they do persist.
    void SetUp() override { shared = Shared{}; }

    // Listening on port 0 lets the system pick a free port, which is then stored for dialService.
    // `stranger` swaps in the other certificate and key. Callers keep the returned service in
    // scope while they send requests.
    testing::WebService start(std::vector<std::string> flags, bool stranger = false) {
        const TestPKI& p = PKIEnvironment::pki;
        flags.insert(flags.end(),
                     {"-listen", "127.0.0.1:0", "-cert", stranger ? p.strangerCertFile : p.certFile,
                      "-key", stranger ? p.strangerKeyFile : p.keyFile, "-request-log",
                      PKIEnvironment::dir + "/requests.log"});
        // Removing the old log makes requestCount cover only what was logged since the latest
        // start.
        std::filesystem::remove(PKIEnvironment::dir + "/requests.log");
        auto s = testing::startWebService(flags);
        shared.port = s.port;
        return s;
    }

    // Counts one request per log line. A log that does not exist cannot be opened, so the first
    // getline fails and the count is 0.
    static std::size_t requestCount() {
        std::ifstream in(PKIEnvironment::dir + "/requests.log");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
        }
        return n;
    }

    // Performs one fetch with the current contents of `shared` and leaves the outcome in
    // shared.answer. A test may change a setting and call it again.
    static void run() {
        testing::runCoro([] { return fetch(); }, 10s);
    }
};

TEST_F(DirectClientTest, RunsOverTheGivenDialFunction) {
    auto service = start({});
    shared.url = "https://facebook.com/";
    run();
    ASSERT_TRUE(shared.answer) << shared.answer.error().message();
    EXPECT_EQ(shared.answer->Status, 200u);
    EXPECT_NE(shared.answer->Body.find("<title>facebook.com</title>"), std::string::npos);
    EXPECT_FALSE(shared.answer->BodyCut);
    // The comparison proves three things: there was one dial, the host name arrived unresolved,
    // and port 443 was added to a URL that names none.
    EXPECT_EQ(shared.dialled, std::vector<std::string>{"facebook.com:443"});

    // The URL and the service stay the same, so only the method explains the empty body.
    shared.method = ds::http::verb::head;
    run();
    ASSERT_TRUE(shared.answer);
    EXPECT_EQ(shared.answer->Status, 200u);
    EXPECT_TRUE(shared.answer->Body.empty());
}

TEST_F(DirectClientTest, ReturnsARedirectWithoutFollowingIt) {
    auto service = start({"-manifest-redirect", "https://facebook.com/"});
    shared.url = "https://tobiri.example/download/releases.json";
    run();
    ASSERT_TRUE(shared.answer) << shared.answer.error().message();
    EXPECT_EQ(shared.answer->Status, 302u);
    EXPECT_EQ(shared.answer->Header[ds::http::field::location], "https://facebook.com/");
    // dialService sends any host to this same service, so a followed redirect would have appeared
    // in the log as a second request.
    EXPECT_EQ(requestCount(), 1u);
}

TEST_F(DirectClientTest, ReadsTheBodyOnlyUpToItsLimit) {
    const std::string manifest = PKIEnvironment::dir + "/big.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the service is told to serve it.
    std::ofstream(manifest) << std::string(10000, 'x');
    auto service = start({"-manifest", manifest});
    shared.url = "https://tobiri.example/download/releases.json";
    // Reaching the limit is not an error: of 10000 bytes the first 100 are returned, with BodyCut
    // telling the caller that more was there.
    shared.bodyLimit = 100;
    run();
    ASSERT_TRUE(shared.answer) << shared.answer.error().message();
    EXPECT_EQ(shared.answer->Body, std::string(100, 'x'));
    EXPECT_TRUE(shared.answer->BodyCut);

    // A body of exactly the limit is complete, so BodyCut must stay false at 10000 of 10000 bytes.
    shared.bodyLimit = 10000;
    run();
    ASSERT_TRUE(shared.answer);
    EXPECT_EQ(shared.answer->Body.size(), 10000u);
    EXPECT_FALSE(shared.answer->BodyCut);
}

TEST_F(DirectClientTest, RefusesAnAnswerHeadOverItsLimit) {
    auto service = start({});
    shared.url = "https://facebook.com/";
    // Forty bytes are too few for the status line and header fields of the service's answer.
    shared.limits.HeaderBytes = 40;
    run();
    ASSERT_FALSE(shared.answer);
    EXPECT_EQ(shared.answer.error(), ds::http::error::header_limit);
}

TEST_F(DirectClientTest, RefusesAnUnknownAuthorityAndAWrongHostName) {
    {
        auto service = start({});
        shared.url = "https://elsewhere.test/";  // the certificate does not name it
        run();
        ASSERT_FALSE(shared.answer);
        // Only the category is compared, which leaves the exact OpenSSL code open.
        EXPECT_EQ(shared.answer.error().category(), asio::error::get_ssl_category());
    }
    {
        // The URL is one that succeeds in other tests, so the refusal here comes from the
        // certificate alone.
        auto service = start({}, true);
        shared.url = "https://facebook.com/";
        run();
        ASSERT_FALSE(shared.answer);
        EXPECT_EQ(shared.answer.error().category(), asio::error::get_ssl_category());
    }
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(DirectClientTest, EndsWithTheContextsDeadline) {
    auto service = start({"-delay-ms", "3000"});
    shared.url = "https://facebook.com/";
    // The service waits 3 seconds before answering. Finishing in under 2 shows that the deadline
    // interrupted the wait, rather than being noticed after the answer arrived.
    shared.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    run();
    ASSERT_FALSE(shared.answer);
    EXPECT_EQ(shared.answer.error(), asiox::Error::deadlineExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(DirectClientTest, SpeaksOnlyHTTPS) {
    // No service is started, since both URLs must be refused before a connection is attempted; the
    // empty dial list at the end confirms that.
    shared.url = "http://facebook.com/";
    run();
    ASSERT_FALSE(shared.answer);
    EXPECT_EQ(shared.answer.error(), ds::Error::errUnsupportedScheme);
    shared.url = "https:///nohost";
    run();
    ASSERT_FALSE(shared.answer);
    EXPECT_EQ(shared.answer.error(), ds::Error::errInvalidURL);
    EXPECT_TRUE(shared.dialled.empty());
}

}  // namespace
}  // namespace vantu
