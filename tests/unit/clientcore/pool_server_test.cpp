/*
 * Runs a client pool against a server in the same process and checks what that server saw in the
 * client's hello. A table of modes and key kinds goes through one coroutine, which fills an
 * Outcome that the test reads after the coroutine has ended. A second coroutine asks a status
 * endpoint twice whether access has ended, flipping the endpoint's flag in between. The coroutines
 * check with EXPECT and plain ifs, because gtest's fatal ASSERT macros use a plain return, which a
 * coroutine does not allow.
 */
#include "clientcore/client.hpp"
#include "clientcore/device.hpp"
#include "proto/key.hpp"
#include "support/run_coro.hpp"
#include "testserver/access_status.hpp"
#include "testserver/config.hpp"
#include "testserver/http_acceptor.hpp"
#include "testserver/server.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vantu::clientcore {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    error_code start;
    std::vector<testserver::HelloSeen> hellos;
};

// Starts a one-pair pool of `cfg` against an in-process server and records what it saw.
asio::awaitable<void> startAgainstServer(Config cfg, testserver::Config scfg, Outcome* out) {
    const auto ex = co_await asio::this_coro::executor;
    auto server = testserver::Server::create(ex, std::move(scfg)).value();
    server->start();
    // The port is read back from the running server, so whatever address the caller put into cfg
    // is replaced here.
    cfg.Server = "127.0.0.1:" + std::to_string(server->localEndpoint().port());
    auto pool = NewPool(ex, cfg, "");
    EXPECT_TRUE(pool);
    if (pool) {
        out->start = co_await (*pool)->Start(asiox::Context::background(ex));
        (*pool)->Close();
        co_await (*pool)->wait();
    }
    // Copied before the server stops and goes out of scope; the test reads the list after this
    // coroutine is gone.
    out->hellos = server->observed().hellos;
    co_await server->stop();
}

TEST(PoolAgainstServer, ManagedKeyProvesItsDeviceAndAnnouncesItsHint) {
    std::string tmpl = (fs::temp_directory_path() / "vantu-pool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    const std::vector<std::uint8_t> psk(32, 9);

    const struct {
        const char* mode;
        bool managed;
    } cases[] = {{"none", true}, {"http-chunked", true}, {"http-chunked", false}};
    for (const auto& c : cases) {
        Config cfg;
        cfg.Mode = c.mode;
        cfg.PSK = psk;
        cfg.Pairs = 1;
        cfg.ManagedKey = c.managed;
        if (c.managed) {
            // The test never makes the "vantu" directory, so the first managed case needs
            // OpenDevice to create it along with the key file. The second managed case opens the
            // same path again.
            auto device = OpenDevice((root / "vantu" / "device.key").string());
            ASSERT_TRUE(device) << device.error().text;
            cfg.Device = *device;
        }
        testserver::Config scfg;
        scfg.psk = psk;
        // A managed key is admitted only with a device proof, so a successful start already shows
        // that the proof was accepted.
        scfg.admission = c.managed ? testserver::AdmissionPolicy::RequireDeviceProof
                                   : testserver::AdmissionPolicy::Accept;
        if (std::string(c.mode) == "http-chunked") {
            scfg.acceptor = testserver::NewHTTPChunkedAcceptor(false);
        }
        Outcome out;
        testing::runCoro([cfg, scfg, &out] { return startAgainstServer(cfg, scfg, &out); },
                         std::chrono::seconds(20));
        EXPECT_FALSE(out.start) << c.mode << ": " << out.start.message();
        ASSERT_EQ(out.hellos.size(), 1u) << c.mode;
        const auto& hello = out.hellos.front();
        EXPECT_EQ(hello.proof,
                  c.managed ? testserver::ProofVerdict::Valid : testserver::ProofVerdict::Absent)
            << c.mode;
        // The hint depends on both conditions: a managed key in mode "none" sends an empty one,
        // and so does an unmanaged key over http-chunked.
        const bool hinted = c.managed && std::string(c.mode) == "http-chunked";
        EXPECT_EQ(hello.keyHint, hinted ? proto::KeyHint(psk) : "") << c.mode;
        EXPECT_EQ(hello.caps & proto::CapUDP, proto::CapUDP);
    }
    // Exactly mode 0600: one more permission bit for the group or others fails the comparison.
    EXPECT_EQ(fs::status(root / "vantu" / "device.key").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(root);
}

asio::awaitable<void> askEndpoint() {
    const auto ex = co_await asio::this_coro::executor;
    auto endpoint = testserver::AccessStatusEndpoint::create(ex).value();
    endpoint->start();
    Config cfg;
    cfg.Server = "tunnel.example:443";
    cfg.Mode = "http-chunked";
    cfg.PSK.assign(32, 5);
    cfg.ManagedKey = true;
    cfg.StatusAddress = "127.0.0.1:" + std::to_string(endpoint->localEndpoint().port());
    auto t = pairTransport(std::nullopt, cfg, endpoint->publicKeyHex());
    EXPECT_TRUE(t && t->CheckAccess);
    if (t && t->CheckAccess) {
        const bool before = co_await t->CheckAccess(asiox::Context::background(ex));
        EXPECT_FALSE(before);
        endpoint->accessEnded = true;
        const bool after = co_await t->CheckAccess(asiox::Context::background(ex));
        EXPECT_TRUE(after);
        // Two calls made two requests, so the second answer was fetched anew and not remembered
        // from the first.
        EXPECT_EQ(endpoint->requests, 2u);
    }
    co_await endpoint->stop();
}

TEST(PoolAgainstServer, AccessCheckBelievesOnlyTheSignedAnswer) {
    testing::runCoro(askEndpoint);
}

}  // namespace
}  // namespace vantu::clientcore
