// The multiplexer over loopback against a separate vantu-testserver process: bulk downloads
// on one and on eight streams, and datagrams echoed through one association. Besides the
// rates it reports CPU seconds of this process (the client, plus a cheap in-process target)
// and of the server process.
#include "asiox/context.hpp"
#include "asiox/sleep.hpp"
#include "asiox/wait.hpp"
#include "mux/datagram.hpp"
#include "mux/pool.hpp"
#include "obfs/obfs.hpp"
#include "support/target_server.hpp"
#include "support/udp_echo.hpp"
#include "transport/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; the server process is started with the same
// environment as this one.
extern char** environ;

namespace {

using namespace vantu;
using asiox::use_nothrow;

// The same key in two forms: 64 hex digits '7' for the server's command line, and the 32 bytes of
// 0x77 they decode to for the client. Change both together, or the two sides no longer share a
// key.
const std::string keyHex(64, '7');
const std::vector<std::uint8_t> psk(32, 0x77);

// User and kernel time of all threads of this process since it started; callers take the
// difference of two readings.
double cpuSecondsOfSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The process name in field 2 is in parentheses and may itself hold spaces or a ')', so
    // counting starts after the last one. Skipping ") " makes the next word field 3, the process
    // state.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        // Fields 14 and 15 are user and kernel time in clock ticks: at 100 ticks per second, 250
        // and 50 give 3.0 seconds. Other fields are read only to be passed over, as some are not
        // numbers.
        if (i == 14 || i == 15) {
            ticks += std::stod(f);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint16_t freePort() {
    asio::io_context io;
    // Port 0 lets the system pick one. The acceptor closes on return, which frees the port for the
    // server to bind.
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

struct Bench {
    // Declared first and so destroyed last, because the members below are built on its executor.
    // No thread runs it in the background: work advances only while some function here calls
    // run_one_for.
    asio::io_context io{1};
    pid_t server = -1;
    std::shared_ptr<mux::Pool> pool;
    std::unique_ptr<testing::TargetServer> target;
    std::unique_ptr<testing::UDPEcho> echo;
    std::optional<asiox::Context> ctx;

    Bench() {
        const std::uint16_t port = freePort();
        const std::string listen = "-listen=127.0.0.1:" + std::to_string(port);
        const std::string key = "-key=" + keyHex;
        const std::string level = "-log-level=error";
        const char* argv[] = {VANTU_TESTSERVER_PATH, listen.c_str(), key.c_str(), level.c_str(),
                              nullptr};
        posix_spawn(&server, VANTU_TESTSERVER_PATH, nullptr, nullptr,
                    const_cast<char* const*>(argv), environ);
        // The server gets a fixed time to begin listening before the pool dials it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mux::Config cfg;
        cfg.PSK = psk;
        cfg.Caps = proto::CapUDP;
        cfg.Pairs = 3;
        cfg.Dial =
            transport::DialLegWith(transport::TCPDialer(), "127.0.0.1:" + std::to_string(port),
                                   obfs::New("none", {}).value());
        pool = mux::Pool::NewPool(io.get_executor(), cfg);
        target = std::make_unique<testing::TargetServer>(io.get_executor());
        echo = std::make_unique<testing::UDPEcho>(io.get_executor());
        ctx = asiox::Context::background(io.get_executor());
        // Preset to a timeout, so a start that never reports back within the loop below is treated
        // as failed. That loop takes at most 10000 turns of up to 10 ms, 100 seconds at the
        // longest.
        error_code started = asio::error::timed_out;
        bool done = false;
        asio::co_spawn(io, pool->Start(*ctx), [&](std::exception_ptr, error_code ec) {
            started = ec;
            done = true;
        });
        // The pool's tasks keep the loop busy for good: run only until the start is over.
        for (int i = 0; i < 10000 && !done; ++i) {
            io.run_one_for(std::chrono::milliseconds(10));
        }
        if (started) {
            throw std::runtime_error("pool start: " + started.message());
        }
    }

    // Closing only begins the shutdown. The loop then gets up to 200 turns, two seconds at most,
    // to run what the closes left pending while the server is still there to talk to. The server
    // is stopped last, and waitpid reaps it.
    ~Bench() {
        pool->Close();
        target->close();
        echo->close();
        for (int i = 0; i < 200; ++i) {
            io.run_one_for(std::chrono::milliseconds(10));
        }
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
};

// Built on first use and shared by both benchmarks until the program exits, so the server start
// and the pool start are paid once. The benchmarks call this before their timed loops.
Bench& bench() {
    static Bench b;
    return b;
}

asio::awaitable<void> downloadOne(mux::Pool* pool, asiox::Context ctx, std::uint16_t port,
                                  std::uint64_t n) {
    proto::Addr addr;
    addr.Type = proto::AddrIPv4;
    addr.IP = proto::IPBytes(std::array<std::uint8_t, 4>{127, 0, 0, 1});
    addr.Port = port;
    auto s = (co_await pool->Open(ctx, addr)).value();
    std::array<std::uint8_t, 9> req{};
    req[0] = 'z';
    for (int i = 0; i < 8; ++i) {
        // The byte count follows the 'z' in big-endian order. For 64 MiB, 0x04000000, req[5] is 4
        // and the other seven count bytes are 0.
        req[1 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    }
    co_await asio::async_write(*s, asio::buffer(req), use_nothrow);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t got = 0;
    for (;;) {
        auto [ec, k] = co_await s->async_read_some(asio::buffer(buf), use_nothrow);
        // Counted before the error is looked at, so bytes that arrive together with the end of the
        // stream are not lost. Any error ends the loop; the comparison with n then tells a full
        // download from a broken one.
        got += k;
        if (ec) {
            break;
        }
    }
    if (got != n) {
        throw std::runtime_error("short download");
    }
    s->close();
}

void BM_Download(benchmark::State& state) {
    Bench& b = bench();
    const auto streams = static_cast<std::uint64_t>(state.range(0));
    // 512 MiB per iteration whatever the stream count, split evenly. The count has to divide it,
    // as 1 and 8 do: with 3 streams the division would drop 2 bytes that are still added to the
    // total.
    const std::uint64_t total = std::uint64_t{512} << 20;
    double clientCPU = 0;
    double serverCPU = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const double c0 = cpuSecondsOfSelf();
        const double s0 = cpuSecondsOf(b.server);
        std::uint64_t finished = 0;
        for (std::uint64_t i = 0; i < streams; ++i) {
            // This only queues the coroutine; the downloads move once the loop below runs, so all
            // streams start together.
            asio::co_spawn(b.io,
                           downloadOne(b.pool.get(), *b.ctx, b.target->port(), total / streams),
                           [&finished](std::exception_ptr e) {
                               ++finished;
                               if (e) {
                                   // Rethrowing from the handler carries the failure out of
                                   // run_one_for and into the benchmark.
                                   std::rethrow_exception(e);
                               }
                           });
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (finished < streams && std::chrono::steady_clock::now() < limit) {
            b.io.run_one_for(std::chrono::milliseconds(100));
        }
        clientCPU += cpuSecondsOfSelf() - c0;
        serverCPU += cpuSecondsOf(b.server) - s0;
        bytes += total;
    }
    const double gib = static_cast<double>(bytes) / (1u << 30);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Three iterations make 1.5 GiB, so 3 CPU seconds in total are reported as 2 per GiB.
    state.counters["client_cpu_s_per_GiB"] = clientCPU / gib;
    state.counters["server_cpu_s_per_GiB"] = serverCPU / gib;
}

// Datagrams echoed through one association, at most `window` on the way at a time.
struct Flow {
    // The difference of the two counters is the number on the way. It is unsigned, so answered
    // must not overtake sent. No lock guards them: sender, receiver and watcher all run on the one
    // loop.
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    bool over = false;
    asiox::Notifier progress;
};

constexpr std::uint64_t datagramWindow = 16;

asio::awaitable<void> sendDatagrams(mux::DatagramConn* link, proto::Addr to, std::size_t size,
                                    std::uint64_t count, std::shared_ptr<Flow> flow) {
    const std::vector<std::uint8_t> payload(size, 0x42);
    while (flow->sent < count && !flow->over) {
        if (flow->sent - flow->answered >= datagramWindow) {
            // Also true once the flow is over; otherwise a sender facing a full window would sleep
            // on after the receiver has left. With 16 unanswered it waits, and one answer lets one
            // more out.
            auto room = [&flow] {
                return flow->over || flow->sent - flow->answered < datagramWindow;
            };
            co_await asiox::waitUntil(room, asiox::Sources(&flow->progress));
            // Back to the loop condition, because the wake-up may have come from the end of the
            // flow and not from an answer.
            continue;
        }
        if (link->WriteDatagram(to, payload)) {
            throw std::runtime_error("datagram refused");
        }
        ++flow->sent;
    }
}

asio::awaitable<void> receiveDatagrams(mux::DatagramConn* link, asiox::Context ctx,
                                       std::uint64_t count, std::shared_ptr<Flow> flow) {
    while (flow->answered < count) {
        auto d = co_await link->ReadDatagram(ctx);
        if (!d) {
            break;
        }
        ++flow->answered;
        flow->progress.notifyAll();
    }
    // Reached after the full count or a failed read, such as one ended by the watcher's cancel.
    // The notification frees a sender that is still waiting for room.
    flow->over = true;
    flow->progress.notifyAll();
}

// A datagram lost on the way would leave the window shut for good: a second without an
// answer ends the run.
asio::awaitable<void> watchFlow(std::shared_ptr<Flow> flow, asiox::Context run) {
    // A value the count cannot have, so the first check never cancels. With no answers at all, the
    // check after one second stores 0 and the one after two seconds cancels.
    std::uint64_t last = ~std::uint64_t{0};
    while (!flow->over && !run.isDone()) {
        co_await asiox::sleepFor(run, std::chrono::seconds(1));
        if (flow->answered == last) {
            run.cancel();
        }
        last = flow->answered;
    }
}

// The link is handed back through a pointer because runToEnd ignores a task's result. The target
// must live until the task is over.
asio::awaitable<void> openLink(mux::Pool* pool, asiox::Context ctx,
                               std::unique_ptr<mux::DatagramConn>* out) {
    *out = (co_await pool->OpenDatagrams(ctx)).value();
}

// Runs `task` on the bench's loop until it is over (at most two minutes).
template <class Task>
void runToEnd(Bench& b, Task task) {
    bool finished = false;
    asio::co_spawn(b.io, std::move(task), [&finished](std::exception_ptr e) {
        finished = true;
        if (e) {
            std::rethrow_exception(e);
        }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The loop must not run out of work: an io_context that does so stops, and nothing here
    // restarts it. The pool's tasks keep it supplied.
    while (!finished && std::chrono::steady_clock::now() < limit) {
        b.io.run_one_for(std::chrono::milliseconds(100));
    }
}

void BM_Datagrams(benchmark::State& state) {
    Bench& b = bench();
    const auto size = static_cast<std::size_t>(state.range(0));
    // Large datagrams are sent in smaller numbers to keep an iteration short: 40000 of 16125 bytes
    // are 645 MB, 200000 of 1200 bytes are 240 MB.
    const std::uint64_t count = size > 4096 ? 40000 : 200000;
    std::unique_ptr<mux::DatagramConn> link;
    runToEnd(b, openLink(b.pool.get(), *b.ctx, &link));
    proto::Addr to;
    to.Type = proto::AddrIPv4;
    to.IP = proto::IPBytes{127, 0, 0, 1};
    to.Port = b.echo->port();
    double clientCPU = 0;
    double serverCPU = 0;
    std::uint64_t answered = 0;
    std::uint64_t lost = 0;
    for (auto _ : state) {
        const double c0 = cpuSecondsOfSelf();
        const double s0 = cpuSecondsOf(b.server);
        auto flow = std::make_shared<Flow>();
        // A context for this iteration alone, so that cancelling it leaves the one shared by later
        // iterations usable.
        const asiox::Context run = b.ctx->withCancel();
        asio::co_spawn(b.io, sendDatagrams(link.get(), to, size, count, flow), asiox::Rethrow{});
        asio::co_spawn(b.io, watchFlow(flow, run), asiox::Rethrow{});
        runToEnd(b, receiveDatagrams(link.get(), run, count, flow));
        // The watcher tests this context, so it ends even when the receiver got all its answers.
        run.cancel();
        clientCPU += cpuSecondsOfSelf() - c0;
        serverCPU += cpuSecondsOf(b.server) - s0;
        answered += flow->answered;
        // At most 16 per iteration, since a lost datagram keeps its place in the window.
        lost += flow->sent - flow->answered;
    }
    link->Close();
    const auto n = static_cast<double>(answered);
    // Each datagram crosses the tunnel twice; bytes and rates count one way.
    state.SetItemsProcessed(static_cast<std::int64_t>(answered));
    state.SetBytesProcessed(static_cast<std::int64_t>(answered * size));
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["client_cpu_us_per_datagram"] = clientCPU / n * 1e6;
    state.counters["server_cpu_us_per_datagram"] = serverCPU / n * 1e6;
}

}  // namespace

// The iteration count is fixed because each one already moves a set bulk of data. Real time is the
// basis for the rates, as much of the work happens in another process.
BENCHMARK(BM_Datagrams)
    ->Arg(1200)
    ->Arg(16125)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Download)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
