// Real clients against the listeners: curl through SOCKS5 and through the HTTP proxy, both
// by absolute-URI forwarding and by CONNECT, against the test origin.
#include "asiox/sleep.hpp"
#include "origin_server.hpp"
#include "proxy_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantu::socks::testing {
namespace {

constexpr const char* curlPath = "/usr/bin/curl";

struct CurlResult {
    int exitCode = -1;
    std::string out;
};

// Runs curl with `args`, its output captured, for at most 30 seconds.
CurlResult runCurl(const std::vector<std::string>& args) {
    CurlResult r;
    char outPath[] = "/tmp/vantu-curl-XXXXXX";
    const int fd = mkstemp(outPath);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return r;
    }
    close(fd);
    std::vector<std::string> full = {curlPath, "-s", "--max-time", "20"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string pathEnv = "PATH=/usr/bin:/bin";
    char* envp[] = {pathEnv.data(), nullptr};  // no proxy settings from the environment

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, curlPath, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << rc;
        unlink(outPath);
        return r;
    }
    int status = 0;
    bool done = false;
    for (int i = 0; i < 1500 && !done; ++i) {  // 30 seconds in 20 ms steps
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "curl did not finish";
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(outPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    r.out = ss.str();
    unlink(outPath);
    return r;
}

// The origin and both proxies on an event loop of their own thread, so that the test can
// wait for curl.
class CurlEnv {
public:
    explicit CurlEnv(bool credentials) : origin(io.get_executor()) {
        dialer.target = origin.endpoint();
        f.Dialer = &dialer;
        if (credentials) {
            f.Username = "user";
            f.Password = "secret";
        }
        socksServed = std::make_unique<Served>(io.get_executor(), f, Served::socks5);
        httpServed = std::make_unique<Served>(io.get_executor(), f, Served::httpProxy);
        socksPort = std::to_string(socksServed->endpoint().port());
        httpPort = std::to_string(httpServed->endpoint().port());
        thread = std::thread([this] { io.run(); });
    }
    ~CurlEnv() {
        if (thread.joinable()) {
            stop();
        }
    }
    // Only after the loop has stopped may the test read the dialer's record.
    void stop() {
        asio::co_spawn(io, stopAll(this), asiox::Rethrow{});
        thread.join();
    }

    asio::io_context io;
    LoopbackDialer dialer;
    Frontend f;
    OriginServer origin;
    std::unique_ptr<Served> socksServed;
    std::unique_ptr<Served> httpServed;
    std::string socksPort;
    std::string httpPort;
    std::thread thread;

private:
    static asio::awaitable<void> stopAll(CurlEnv* env) {
        if (env->stopped_) {
            co_return;
        }
        env->stopped_ = true;
        co_await env->socksServed->stop();
        co_await env->httpServed->stop();
        co_await env->origin.stop();
    }
    bool stopped_ = false;
};

bool haveCurl() {
    return access(curlPath, X_OK) == 0;
}

TEST(Curl, ThroughSOCKS5WithHostnameResolution) {
    if (!haveCurl()) {
        GTEST_SKIP() << "curl is not installed";
    }
    CurlEnv env(false);
    const auto r =
        runCurl({"--socks5-hostname", "127.0.0.1:" + env.socksPort, "http://Origin.Test/hello"});
    env.stop();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "hello from origin");
    ASSERT_EQ(env.dialer.asked.size(), 1U);
    EXPECT_EQ(env.dialer.asked[0].Type, proto::AddrDomain);
    EXPECT_EQ(env.dialer.asked[0].String(), "origin.test:80");
}

TEST(Curl, ThroughSOCKS5WithCredentials) {
    if (!haveCurl()) {
        GTEST_SKIP() << "curl is not installed";
    }
    CurlEnv env(true);
    const auto good = runCurl(
        {"-x", "socks5h://user:secret@127.0.0.1:" + env.socksPort, "http://origin.test/chunked"});
    const auto bad = runCurl(
        {"-x", "socks5h://user:wrong@127.0.0.1:" + env.socksPort, "http://origin.test/hello"});
    const auto none =
        runCurl({"--socks5-hostname", "127.0.0.1:" + env.socksPort, "http://origin.test/hello"});
    env.stop();
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_EQ(good.out, "hello chunks");
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(none.exitCode, 0);
    EXPECT_EQ(env.dialer.asked.size(), 1U);
}

TEST(Curl, HttpProxyForwardsTwoRequestsOnOneConnection) {
    if (!haveCurl()) {
        GTEST_SKIP() << "curl is not installed";
    }
    CurlEnv env(true);
    const auto r = runCurl({"-x", "http://user:secret@127.0.0.1:" + env.httpPort,
                            "http://origin.test/hello", "http://origin.test/chunked"});
    const auto refused = runCurl({"-x", "http://127.0.0.1:" + env.httpPort, "-o", "/dev/null", "-w",
                                  "%{http_code} %{num_connects}", "http://origin.test/hello"});
    const auto upload =
        runCurl({"-x", "http://user:secret@127.0.0.1:" + env.httpPort, "--data-binary",
                 std::string(100000, 'q'), "http://origin.test/upload"});
    env.stop();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "hello from originhello chunks");
    EXPECT_EQ(refused.out, "407 1");
    EXPECT_EQ(upload.out, "got 100000 bytes");
    ASSERT_EQ(env.dialer.asked.size(), 3U);
    EXPECT_EQ(env.dialer.asked[0].String(), "origin.test:80");
    ASSERT_GE(env.origin.seen.size(), 2U);
    EXPECT_EQ(env.origin.seen[0].header.rfind("GET /hello HTTP/1.1\r\n", 0), 0U);
    EXPECT_EQ(env.origin.seen[1].header.rfind("GET /chunked HTTP/1.1\r\n", 0), 0U);
}

TEST(Curl, HttpProxyTunnelsWithConnect) {
    if (!haveCurl()) {
        GTEST_SKIP() << "curl is not installed";
    }
    CurlEnv env(false);
    const auto r =
        runCurl({"-p", "-x", "http://127.0.0.1:" + env.httpPort, "http://origin.test:8080/hello"});
    env.stop();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "hello from origin");
    ASSERT_EQ(env.dialer.asked.size(), 1U);
    EXPECT_EQ(env.dialer.asked[0].String(), "origin.test:8080");
    ASSERT_EQ(env.origin.seen.size(), 1U);
    // Through the tunnel the request is curl's own, in origin form.
    EXPECT_EQ(env.origin.seen[0].header.rfind("GET /hello HTTP/1.1\r\n", 0), 0U);
}

}  // namespace
}  // namespace vantu::socks::testing
