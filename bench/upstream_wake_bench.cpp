// The upstream of the desktop modes waking up: the time from the first connection on a dormant
// upstream to its first byte back, against the same on an awake one, over loopback against a
// separate vantu-testserver process. `PoolStart` times the start of a run alone (a hold on a
// dormant upstream), which is what waking adds. Run with --benchmark_repetitions=20 for the
// median of 20.
#include "asiox/context.hpp"
#include "asiox/sleep.hpp"
#include "clientcore/upstream.hpp"
#include "support/target_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace vantu;
using namespace std::chrono_literals;
using asiox::use_nothrow;

const std::string keyHex(64, '7');

// A vantu-testserver process on a free port, for the whole program.
struct Server {
    pid_t pid = -1;
    std::string address;

    Server() {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {
            VANTU_TESTSERVER_PATH, "-listen", "127.0.0.1:0", "-key", keyHex, "-log-level", "error"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ::close(out[0]);
        address = line.substr(line.find(' ') + 1);
    }
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

Server& server() {
    static Server s;
    return s;
}

// Runs the loop until `done` or `limit` passes.
template <class F>
bool runUntil(asio::io_context& io, F done, asiox::Clock::duration limit = 10s) {
    const auto end = asiox::Clock::now() + limit;
    while (!done() && asiox::Clock::now() < end) {
        io.run_one_for(10ms);
    }
    return done();
}

asio::awaitable<void> firstByte(std::shared_ptr<clientcore::Upstream> up, std::uint16_t port,
                                asiox::Context ctx, double* seconds, bool* done) {
    proto::Addr target;
    target.Type = proto::AddrIPv4;
    target.IP = proto::IPBytes{127, 0, 0, 1};
    target.Port = port;
    const auto t0 = asiox::Clock::now();
    auto s = co_await up->Open(ctx, target);
    if (s) {
        // "e" picks the echo service; the one byte after it comes back.
        const char out[2] = {'e', 'x'};
        co_await asio::async_write(**s, asio::buffer(out), use_nothrow);
        char back[1] = {};
        auto [rec, rn] = co_await asio::async_read(**s, asio::buffer(back), use_nothrow);
        if (!rec && back[0] == 'x') {
            *seconds = std::chrono::duration<double>(asiox::Clock::now() - t0).count();
        }
        (*s)->close();
    }
    *done = true;
}

asio::awaitable<void> hold(std::shared_ptr<clientcore::Upstream> up, asiox::Context ctx,
                           double* seconds, bool* done) {
    const auto t0 = asiox::Clock::now();
    auto release = co_await up->Hold(ctx);
    *seconds = std::chrono::duration<double>(asiox::Clock::now() - t0).count();
    if (release) {
        (*release)();
    }
    *done = true;
}

enum class Case { awake, dormant, poolStart };

void wake(benchmark::State& state, Case which) {
    asio::io_context io(1);
    testing::TargetServer target(io.get_executor());
    const auto root = asiox::Context::background(io.get_executor());
    clientcore::Config cfg;
    cfg.Server = server().address;
    cfg.Mode = "none";
    cfg.PSK.assign(32, 0x77);
    cfg.Pairs = static_cast<int>(state.range(0));
    // A short idle stretch, so that each round can wait for dormancy.
    auto up = clientcore::Upstream::NewUpstream(root, 100ms, {}, cfg);
    for (auto _ : state) {
        if (which == Case::awake) {
            up->Start();
            runUntil(io, [&] { return up->Ready(); });
        } else {
            runUntil(io, [&] { return up->Dormant(); });
            io.run_for(20ms);  // the closed pairs' last frames
        }
        double seconds = 0;
        bool done = false;
        if (which == Case::poolStart) {
            asio::co_spawn(io, hold(up, root, &seconds, &done), asiox::Rethrow());
        } else {
            asio::co_spawn(io, firstByte(up, target.port(), root, &seconds, &done),
                           asiox::Rethrow());
        }
        if (!runUntil(io, [&] { return done; }) || seconds == 0) {
            state.SkipWithError("no answer");
            break;
        }
        state.SetIterationTime(seconds);
    }
    up->Close();
    target.close();
    root.cancel();
    io.run_for(200ms);
}

void FirstByteAwake(benchmark::State& s) {
    wake(s, Case::awake);
}
void FirstByteDormant(benchmark::State& s) {
    wake(s, Case::dormant);
}
void PoolStart(benchmark::State& s) {
    wake(s, Case::poolStart);
}

BENCHMARK(FirstByteAwake)
    ->Arg(3)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FirstByteDormant)
    ->Arg(3)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PoolStart)->Arg(3)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
