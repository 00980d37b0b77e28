// The accept loop outlives accept errors: with the process out of descriptors, accepting
// fails; once descriptors are free again, the same listener serves new clients.

#include "asiox/sleep.hpp"
#include "diag/memory_sink.hpp"
#include "socks/socks.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace vantu::socks::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Holds every accepted connection open until the loop's context ends.
struct Held {
    int accepted = 0;
    bool loopEnded = false;
};

asio::awaitable<void> holdOpen(Held* held, asiox::Context ctx,
                               std::shared_ptr<asiox::ByteStream> conn) {
    ++held->accepted;
    co_await ctx.done();
    conn->close();
}

asio::awaitable<void> serveLoop(Frontend* f, asiox::Context ctx, tcp::acceptor* ln, Held* held) {
    ConnHandler handle = [held](asiox::Context c, std::shared_ptr<asiox::ByteStream> conn) {
        return holdOpen(held, std::move(c), std::move(conn));
    };
    auto task = f->serve(std::move(ctx), *ln, std::move(handle));
    co_await std::move(task);
    held->loopEnded = true;
}

// Lowers the soft descriptor limit for the life of the object.
class FdLimit {
public:
    explicit FdLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FdLimit() { restore(); }
    FdLimit(const FdLimit&) = delete;
    FdLimit& operator=(const FdLimit&) = delete;
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// The highest descriptor in use now.
int highestOpenFd() {
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    return highest;
}

asio::awaitable<void> acceptLoopOutlivesDescriptorExhaustion() {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<diag::MemorySink>();
    Frontend f;
    f.Logger = diag::Logger::forSink(sink, "client", diag::Level::Debug);
    tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint at = ln.local_endpoint();
    auto ctx = asiox::Context::background(ex).withCancel();
    Held held;
    asio::co_spawn(ex, serveLoop(&f, ctx, &ln, &held), asiox::Rethrow{});
    auto wait = asiox::Context::background(ex);

    // A few descriptors to spare: the clients take them, and the accepts find none left.
    std::vector<std::unique_ptr<tcp::socket>> clients;
    {
        FdLimit limit(static_cast<rlim_t>(highestOpenFd() + 8));
        for (int i = 0; i < 256; ++i) {
            auto s = std::make_unique<tcp::socket>(ex);
            error_code ec;
            s->open(tcp::v4(), ec);
            if (ec) {
                break;  // the clients used up the rest
            }
            s->connect(at, ec);
            if (!ec) {
                clients.push_back(std::move(s));
            }
        }
        for (int i = 0; i < 200 && sink->events("proxy_accept_failed").empty(); ++i) {
            co_await asiox::sleepFor(wait, 2ms);
        }
    }
    const auto failed = sink->events("proxy_accept_failed");
    EXPECT_FALSE(failed.empty()) << "accepting failed while no descriptor was free";
    if (!failed.empty()) {
        EXPECT_EQ(failed[0].at("level").as_string(), "WARN");
        EXPECT_EQ(failed[0].at("error").as_string(), "Too many open files");
    }

    // Descriptors are free again: the waiting clients and a new one are all served.
    auto late = std::make_unique<tcp::socket>(ex);
    late->connect(at);
    clients.push_back(std::move(late));
    const int want = static_cast<int>(clients.size());
    for (int i = 0; i < 1000 && held.accepted < want; ++i) {
        co_await asiox::sleepFor(wait, 2ms);
    }
    EXPECT_EQ(held.accepted, want) << "the listener serves again after the burst";
    ctx.cancel();
    for (int i = 0; i < 500 && !held.loopEnded; ++i) {
        co_await asiox::sleepFor(wait, 2ms);
    }
    EXPECT_TRUE(held.loopEnded);
}

TEST(AcceptLoop, KeepsServingAfterAcceptFailsForLackOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens a pipe to check that memory is readable before it checks an
    // object's dynamic type; with no descriptor left that check fails and reports a valid
    // timer as an object of the wrong type.
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime, which this test uses up";
#endif
    vantu::testing::runCoro(acceptLoopOutlivesDescriptorExhaustion);
}

}  // namespace
}  // namespace vantu::socks::testing
