/*
 * Checks how a leg is dialled, wrapped and given up on, with real loopback sockets whose server
 * side is played by the test itself. The dial usually runs as a spawned coroutine that leaves its
 * result in a shared Outcome, while the test accepts the connection, reads what the client sent or
 * stays silent, and then waits for the outcome. The failure cases end the dial by a deadline, a
 * cancellation or a failed connection, and compare the exact error code. The plain TCP dialer is
 * tested on its own at the end.
 */
#include "transport/transport.hpp"

#include "asiox/errors.hpp"
#include "asiox/event.hpp"
#include "asiox/sleep.hpp"
#include "obfs/http_chunked.hpp"
#include "obfs/passthrough.hpp"
#include "support/memory_stream.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vantu::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The bytes count from 1 to 16, so their place is easy to recognise both in the raw preamble,
// where the last byte is 16, and as hex in the request path.
const std::array<std::uint8_t, 16> sessionID = {1, 2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 16};

// Binds to port 0, so the system picks a free port; addressOf reads back which one it was.
tcp::acceptor listener(const asio::any_io_executor& ex) {
    return tcp::acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

std::string addressOf(const tcp::acceptor& a) {
    return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

std::shared_ptr<obfs::Wrapper> httpWrapper() {
    obfs::Config cfg;
    cfg.Host = "leg.example";
    return std::make_shared<obfs::HttpChunked>(cfg);
}

// Shared between the spawned dial and the test. The result starts as an error, so a success can
// only come from the dial, and it may be read only after done is set.
struct Outcome {
    obfs::StreamResult result = error_code(asiox::Error::closed);
    asiox::Event done;
};

// Runs as a spawned coroutine, so the dial function and the context are taken by value and live in
// its own frame. The result is stored before the event is set, which is what lets the waiting test
// read it.
asio::awaitable<void> dialInto(mux::DialLegFunc dial, asiox::Context ctx, proto::Role role,
                               std::shared_ptr<Outcome> out) {
    out->result = co_await dial(ctx, role, sessionID);
    out->done.set();
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(asiox::use_nothrow);
    (void)ec;
}

// A wrapper deadline that stayed armed after a successful dial would cut a working leg later. The
// dial gets 50 ms for the wrapper, the test then sleeps 150 ms and sends data both ways.
asio::awaitable<void> passthroughLegClearsItsDeadline() {
    auto ex = co_await asio::this_coro::executor;
    auto acc = listener(ex);
    const auto ctx = asiox::Context::background(ex);
    const mux::DialLegFunc dial =
        DialLegWith(TCPDialer(), addressOf(acc), std::make_shared<obfs::Passthrough>(), 50ms);
    auto out = std::make_shared<Outcome>();
    // The dial has to run beside this coroutine, which goes on to act as the server it connects
    // to.
    asio::co_spawn(ex, dialInto(dial, ctx, proto::RoleUp, out), asiox::Rethrow());
    auto [aec, server] = co_await acc.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    // The plain leg opens with 17 bytes: the role first, then the 16 bytes of the session ID.
    // Index 16 is therefore the last byte of the ID, which is 16.
    std::array<std::uint8_t, 17> preamble{};
    auto [rec, rn] = co_await asio::async_read(server, asio::buffer(preamble), asiox::use_nothrow);
    EXPECT_FALSE(rec);
    EXPECT_EQ(preamble[0], proto::RoleUp);
    EXPECT_EQ(preamble[16], 16);
    co_await out->done.wait();
    EXPECT_TRUE(out->result.has_value());
    if (!out->result) {
        co_return;
    }
    auto& leg = **out->result;
    EXPECT_TRUE(leg.localAddress().has_value());
    // Well past the wrapper's deadline, the leg still reads and writes.
    co_await sleepFor(150ms);
    const std::string hello = "hello";
    auto [wec, wn] = co_await asio::async_write(server, asio::buffer(hello), asiox::use_nothrow);
    EXPECT_FALSE(wec);
    std::array<char, 5> buf{};
    auto [lec, ln] = co_await asio::async_read(leg, asio::buffer(buf), asiox::use_nothrow);
    EXPECT_FALSE(lec);
    EXPECT_EQ(std::string(buf.data(), ln), hello);
    auto [lwec, lwn] = co_await leg.async_write_some(asio::buffer(hello), asiox::use_nothrow);
    EXPECT_FALSE(lwec);
    EXPECT_EQ(lwn, hello.size());
    leg.close();
}

TEST(DialLegWith, SuccessClearsTheDeadline) {
    testing::runCoro(passthroughLegClearsItsDeadline);
}

// The server accepts the down leg and never answers; the dial must fail on its own and
// close the connection.
asio::awaitable<void> silentServer(bool shortContext) {
    // One of two limits is made short, 150 ms, while the other stays out of the way: either the
    // context ends first under the normal wrapper timeout, or the wrapper timeout ends first under
    // a context without a deadline.
    auto ex = co_await asio::this_coro::executor;
    auto acc = listener(ex);
    auto ctx = asiox::Context::background(ex);
    if (shortContext) {
        ctx = ctx.withTimeout(150ms);
    }
    // Both branches are converted to the clock's duration because the conditional operator needs
    // one common type.
    const auto wrapperTimeout =
        shortContext ? asiox::Clock::duration(legWrapperTimeout) : asiox::Clock::duration(150ms);
    const mux::DialLegFunc dial =
        DialLegWith(TCPDialer(), addressOf(acc), httpWrapper(), wrapperTimeout);
    auto out = std::make_shared<Outcome>();
    asio::co_spawn(ex, dialInto(dial, ctx, proto::RoleDown, out), asiox::Rethrow());
    auto [aec, server] = co_await acc.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    // The accepted socket stays open and unanswered during this wait, so the dial can't end
    // because the server hung up.
    co_await out->done.wait();
    EXPECT_FALSE(out->result.has_value());
    const error_code ec = out->result.has_value() ? error_code() : out->result.error().code;
    if (shortContext) {
        // The raw deadline and the context's end fall at the same time; either may win.
        EXPECT_TRUE(ec == asiox::Error::ioTimeout || ec == asiox::Error::closed) << ec.message();
    } else {
        EXPECT_EQ(ec, asiox::Error::ioTimeout) << ec.message();
    }
    // The client closed its side: the server reads the request head and then the end.
    std::array<char, 4096> buf{};
    error_code rec;
    std::string head;
    // Collects the request until the stream reports an error. The bytes are added before the error
    // is looked at, and the bound of 100 reads keeps a faulty client from looping here for good.
    for (int i = 0; i < 100 && !rec; ++i) {
        auto [e, n] = co_await server.async_read_some(asio::buffer(buf), asiox::use_nothrow);
        head.append(buf.data(), n);
        rec = e;
    }
    EXPECT_EQ(rec, asio::error::eof);
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix. The path carries the session ID in hex, bytes 1 to 16 giving 0102 up to 0f10; what
    // follows the last equals sign is left open.
    EXPECT_EQ(head.rfind("GET /d/0102030405060708090a0b0c0d0e0f10.gzip?_t=", 0), 0u);
}

TEST(DialLegWith, SilentServerFailsByTheWrapperDeadline) {
    testing::runCoro([] { return silentServer(false); });
}

TEST(DialLegWith, SilentServerFailsByTheContextDeadline) {
    testing::runCoro([] { return silentServer(true); });
}

asio::awaitable<void> cancelClosesTheConnection() {
    auto ex = co_await asio::this_coro::executor;
    auto acc = listener(ex);
    const auto ctx = asiox::Context::background(ex).withCancel();
    // The default 8-second wrapper deadline: only the cancellation can end this in time.
    const mux::DialLegFunc dial = DialLegWith(TCPDialer(), addressOf(acc), httpWrapper());
    auto out = std::make_shared<Outcome>();
    asio::co_spawn(ex, dialInto(dial, ctx, proto::RoleDown, out), asiox::Rethrow());
    auto [aec, server] = co_await acc.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    // Receiving the first bytes shows that the client has sent its request and is now waiting for
    // an answer, so the cancellation falls in the middle of the exchange.
    std::array<char, 16> buf{};
    auto [rec, rn] = co_await server.async_read_some(asio::buffer(buf), asiox::use_nothrow);
    EXPECT_FALSE(rec);
    ctx.cancel();
    co_await out->done.wait();
    EXPECT_EQ(out->result.has_value() ? error_code() : out->result.error().code,
              asiox::Error::closed);
}

TEST(DialLegWith, CancellingTheContextClosesTheConnectionAtOnce) {
    // The 4 s given here are below the default wrapper deadline, so a dial that ignored the
    // cancellation would not finish in time.
    testing::runCoro(cancelClosesTheConnection, 4s);
}

// Stands in for the TCP dialer. It checks the network and address it is handed and fails with a
// fixed error without touching a socket.
asio::awaitable<ConnResult> failingDial(const asiox::Context&, const std::string& network,
                                        const std::string& address) {
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, "server.example:443");
    co_return asio::error::host_unreachable;
}

// Fails the test if the wrapper is ever asked.
class unreachableWrapper final : public obfs::Wrapper {
public:
    asio::awaitable<obfs::StreamResult> ClientLeg(std::unique_ptr<asiox::ByteStream>, proto::Role,
                                                  obfs::SessionID) override {
        ADD_FAILURE() << "wrapper called after a failed dial";
        co_return asiox::Error::closed;
    }
    // Present only because the interface requires it; these tests use the client side.
    asio::awaitable<obfs::LegResult> ServerAccept(std::unique_ptr<asiox::ByteStream>) override {
        co_return asiox::Error::closed;
    }
};

// The caller must be able to compare the original error code, so it has to come through unchanged.
// Only the text gains the prefix naming the network and the address.
asio::awaitable<void> dialErrorIsReturnedAsIs() {
    auto ex = co_await asio::this_coro::executor;
    const mux::DialLegFunc dial =
        DialLegWith(failingDial, "server.example:443", std::make_shared<unreachableWrapper>());
    auto r = co_await dial(asiox::Context::background(ex), proto::RoleUp, sessionID);
    EXPECT_EQ(r.has_value() ? error_code() : r.error().code, asio::error::host_unreachable);
    EXPECT_EQ(
        r.has_value() ? std::string() : r.error().text,
        "dial tcp server.example:443: " + error_code(asio::error::host_unreachable).message());
}

TEST(DialLegWith, DialErrorIsReturnedAsIs) {
    testing::runCoro(dialErrorIsReturnedAsIs);
}

asio::awaitable<void> tcpDialCases() {
    auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex);
    const DialFunc dial = TCPDialer(2s);
    const std::string network = "tcp";
    // In order: no port, an empty port, an empty host, a service name instead of a number, a port
    // above 65535, several colons without brackets, and a bracket that is never closed. All of
    // them must be reported as a bad address and not as a connection error.
    for (const char* bad :
         {"no-port", "host:", ":80", "host:http", "host:70000", "a:b:80", "[::1:80"}) {
        const std::string address = bad;
        auto r = co_await dial(ctx, network, address);
        EXPECT_EQ(r.has_value() ? error_code() : r.error(), Error::errBadAddress) << bad;
    }

    // A port that nobody listens on any more.
    std::string closedAddress;
    {
        // The listener is destroyed at the end of this block, which closes its socket; the address
        // is kept, so the next dial meets a port that refuses.
        auto acc = listener(ex);
        closedAddress = addressOf(acc);
    }
    auto refused = co_await dial(ctx, network, closedAddress);
    EXPECT_EQ(refused.has_value() ? error_code() : refused.error(),
              asio::error::connection_refused);

    // A name goes through the resolver.
    auto acc = listener(ex);
    const std::string byName = "localhost:" + std::to_string(acc.local_endpoint().port());
    auto named = co_await dial(ctx, network, byName);
    EXPECT_TRUE(named.has_value()) << (named ? "" : named.error().message());

    // An ended context stops the dial before it starts.
    const auto ended = ctx.withCancel();
    ended.cancel();
    // This listener is still open, so a refused connection can't be the reason for the error
    // expected below.
    const std::string address = addressOf(acc);
    auto cancelled = co_await dial(ended, network, address);
    EXPECT_EQ(cancelled.has_value() ? error_code() : cancelled.error(), asiox::Error::canceled);
}

TEST(TCPDialer, AddressesRefusalsNamesAndEndedContexts) {
    testing::runCoro(tcpDialCases);
}

}  // namespace
}  // namespace vantu::transport
