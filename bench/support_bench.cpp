// The pieces of a desktop support action, to tell where its time goes: the TLS settings
// (with the system's trust store or a single authority), one HTTPS exchange with the test web
// service over loopback, a name lookup, and reading and checking a full report.
#include "asiox/context.hpp"
#include "desktopsupport/http.hpp"
#include "desktopsupport/json_io.hpp"
#include "desktopsupport/report.hpp"
#include "desktopsupport/resolver.hpp"
#include "sandbox.hpp"
#include "transport/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

using namespace vantu;
namespace ds = desktopsupport;
using namespace std::chrono_literals;

// Certificates and a running service, made once for the whole program.
struct World {
    World() {
        char tmpl[] = "/tmp/vantu-support-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        pki = testing::makeTestPKI(dir, {"facebook.com"});
        service = testing::startWebService(
            {"-listen", "127.0.0.1:0", "-cert", pki.certFile, "-key", pki.keyFile});
    }
    ~World() {
        service.process.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    testing::TestPKI pki;
    testing::WebService service;
};

World& world() {
    static World w;
    return w;
}

template <class Fn>
void runOn(Fn start) {
    asio::io_context io;
    asio::co_spawn(io, start(), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();
}

// OpenSSL's own way: the whole system bundle is parsed up front.
void BM_TLSSettingsSystemTrustStoreEager(benchmark::State& state) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    for (auto _ : state) {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        benchmark::DoNotOptimize(c.native_handle());
    }
}
BENCHMARK(BM_TLSSettingsSystemTrustStoreEager)->Unit(benchmark::kMillisecond);

// The client's way: the same places, the bundle read only when the folder lacks an issuer.
void BM_TLSSettingsSystemTrustStore(benchmark::State& state) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ds::newTLSContext());
    }
}
BENCHMARK(BM_TLSSettingsSystemTrustStore)->Unit(benchmark::kMillisecond);

void BM_TLSSettingsOneAuthority(benchmark::State& state) {
    ::setenv("SSL_CERT_FILE", world().pki.caFile.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (world().dir + "/none").c_str(), 1);
    for (auto _ : state) {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        benchmark::DoNotOptimize(c.native_handle());
    }
}
BENCHMARK(BM_TLSSettingsOneAuthority)->Unit(benchmark::kMillisecond);

unsigned short servicePort = 0;

asio::awaitable<transport::ConnResult> dialService(asiox::Context ctx, std::string network,
                                                   std::string) {
    co_return co_await transport::dialTCP(ctx, network, "127.0.0.1:" + std::to_string(servicePort),
                                          5s);
}

asio::awaitable<void> oneExchange() {
    const ds::DirectClient client(
        [](const asiox::Context& ctx, const std::string& network, const std::string& address) {
            return dialService(ctx, network, address);
        });
    ds::Request req;
    req.Method = ds::http::verb::head;
    req.URL = "https://facebook.com/";
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto answer =
        co_await client.Do(asiox::Context::background(ex).withTimeout(5s), std::move(req), 0);
    if (!answer || answer->Status != 200) {
        throw std::runtime_error("exchange failed");
    }
}

// Connection, TLS handshake (certificate checked) and one HEAD, as a site probe does.
void BM_HTTPSExchangeOverLoopback(benchmark::State& state) {
    ::setenv("SSL_CERT_FILE", world().pki.caFile.c_str(), 1);
    servicePort = world().service.port;
    for (auto _ : state) {
        runOn([] { return oneExchange(); });
    }
}
BENCHMARK(BM_HTTPSExchangeOverLoopback)->Unit(benchmark::kMillisecond);

asio::awaitable<void> lookupLocalhost() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto found = co_await ds::lookupHostConcurrently(asiox::Context::background(ex), "localhost");
    benchmark::DoNotOptimize(found);
}

// The probes' lookup: a thread of its own per lookup, here for a name of the hosts file.
void BM_LookupOnItsOwnThread(benchmark::State& state) {
    for (auto _ : state) {
        runOn([] { return lookupLocalhost(); });
    }
}
BENCHMARK(BM_LookupOnItsOwnThread)->Unit(benchmark::kMicrosecond);

asio::awaitable<void> resolveLocalhost() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve("localhost", "443", asiox::use_nothrow);
    benchmark::DoNotOptimize(results);
}

// The event loop's own resolver, for comparison.
void BM_LookupOnTheLoopsResolver(benchmark::State& state) {
    for (auto _ : state) {
        runOn([] { return resolveLocalhost(); });
    }
}
BENCHMARK(BM_LookupOnTheLoopsResolver)->Unit(benchmark::kMicrosecond);

// Reading a report of the largest shape from standard input and checking it.
void BM_DecodeAndCheckReport(benchmark::State& state) {
    std::string sites;
    const std::string ips = R"(["2001:db8::1","2001:db8::2","2001:db8::3","2001:db8::4",)"
                            R"("192.0.2.1","192.0.2.2","192.0.2.3","192.0.2.4"])";
    for (const char* h : {"facebook.com", "youtube.com", "google.com"}) {
        sites += std::string(sites.empty() ? "" : ",") + R"({"host":")" + h + R"(","ips":)" + ips +
                 R"(,"dnsMs":12,"dns":"ok","responseMs":80,"response":"ok","httpStatus":301})";
    }
    const std::string report =
        R"({"platform":"darwin","arch":"arm64","version":"1.4.2","os":"14.5","mode":"system",)"
        R"("protocol":"video","state":"connected","keyId":"0123456789abcdef0123456789abcdef",)"
        R"("interfaces":3,"local":["192.168.1.20","192.168.1.0/24","fe80::/64"],)"
        R"("publicIp":"203.0.113.9","vpn":{"host":"vpn.example.net","ips":)" +
        ips + R"(,"dnsMs":10,"dns":"ok","responseMs":30,"response":"ok","peer":"192.0.2.1",)" +
        R"("cached":)" + ips + R"(},"sites":[)" + sites +
        R"x(],"events":["connected","pair_failed (timeout)","dormant","waking"]})x";
    for (auto _ : state) {
        ds::Report r;
        if (ds::DecodeInput(report, ds::MaxReportBytes, r) || !r.valid()) {
            state.SkipWithError("report refused");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_DecodeAndCheckReport)->Unit(benchmark::kMicrosecond);

}  // namespace
