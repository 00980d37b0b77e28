// The SOCKS5 UDP relay over a real pool and the test tunnel server: the request's address
// rules, the datagram header checks, the client's port, and the end of an association.
#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "mux/datagram.hpp"
#include "mux/pool.hpp"
#include "obfs/obfs.hpp"
#include "socks/dialer.hpp"
#include "socks/pool_dialer.hpp"
#include "socks/socks.hpp"
#include "support/run_coro.hpp"
#include "support/udp_echo.hpp"
#include "support/wire_addr.hpp"
#include "testserver/server.hpp"
#include "textx/big_endian.hpp"
#include "transport/transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantu {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using asiox::use_nothrow;
using vantu::testing::ipv4Wire;
using vantu::testing::nameWire;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Shared by the server and the pool in Relay::start.
const Bytes psk(32, 0x2D);

// The pool as a dialer of streams only: a frontend on it cannot offer datagrams.
class StreamsOnly final : public socks::Dialer {
public:
    explicit StreamsOnly(std::shared_ptr<mux::Pool> pool) : pool_(std::move(pool)) {}
    asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Open(
        const asiox::Context& ctx, const proto::Addr& addr) override {
        // Passes the pool's own awaitable through, so streams behave as with the full dialer and
        // the missing datagram support is the one difference.
        return pool_->Open(ctx, addr);
    }

private:
    // Shared ownership keeps the pool alive for as long as the dialer exists.
    std::shared_ptr<mux::Pool> pool_;
};

// The defaults describe a relay that works: the server offers and accepts datagrams and the dialer
// can carry them. The refusal cases change one field at a time from here.
struct Options {
    std::uint32_t serverCaps = proto::CapUDP;
    testserver::UDPOpenAnswer answer = testserver::UDPOpenAnswer::Accept;
    bool datagramDialer = true;
};

// A tunnel server, a one-pair pool, a SOCKS5 frontend on it and a UDP echo target.
struct Relay {
    // Members are destroyed in reverse order, so the serving tasks go before the frontend, the
    // frontend before the dialer it points to, and the dialer before the pool.
    std::unique_ptr<testserver::Server> server;
    std::shared_ptr<mux::Pool> pool;
    std::unique_ptr<socks::Dialer> dialer;
    socks::Frontend frontend;
    // Empty until start(), because a context is made from the executor, which is known only inside
    // the coroutine.
    std::optional<asiox::Context> ctx;
    std::unique_ptr<tcp::acceptor> ln;
    std::unique_ptr<asiox::TaskGroup> serving;
    std::unique_ptr<testing::UDPEcho> echo;

    tcp::endpoint socksEndpoint() const { return ln->local_endpoint(); }

    // Builds the chain in order of need: the pool dials a server that already listens, the dialer
    // wraps a started pool, and the frontend gets its dialer before it begins to serve. Await it
    // once before using the other members.
    asio::awaitable<void> start(Options o) {
        auto ex = co_await asio::this_coro::executor;
        testserver::Config scfg;
        scfg.psk = psk;
        scfg.caps = o.serverCaps;
        scfg.faults.udpOpen = o.answer;
        server = testserver::Server::create(ex, scfg).value();
        server->start();
        mux::Config cfg;
        cfg.PSK = psk;
        // The client side asks for datagrams in all cases; just the server's caps vary with the
        // options, so a refusal there comes from what the server offers.
        cfg.Caps = proto::CapUDP;
        cfg.Pairs = 1;
        // Short, so that the case of a server that never answers finishes well inside its 10 s
        // test limit.
        cfg.timing.datagramOpenTimeout = 300ms;
        cfg.Dial = transport::DialLegWith(
            transport::TCPDialer(), "127.0.0.1:" + std::to_string(server->localEndpoint().port()),
            obfs::New("none", obfs::Config{}).value());
        pool = mux::Pool::NewPool(ex, cfg);
        ctx = asiox::Context::background(ex);
        const error_code started = co_await pool->Start(*ctx);
        EXPECT_FALSE(started) << started.message();
        if (o.datagramDialer) {
            dialer = std::make_unique<socks::PoolDialer>(pool);
        } else {
            dialer = std::make_unique<StreamsOnly>(pool);
        }
        // A raw pointer: the dialer has to stay in place until serving has been waited for, which
        // stop() takes care of.
        frontend.Dialer = dialer.get();
        // Port 0 lets the system choose a free port; socksEndpoint() reads it back from the
        // acceptor.
        ln =
            std::make_unique<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        serving = std::make_unique<asiox::TaskGroup>(ex);
        serving->spawn(frontend.ServeSOCKS5(ctx->withCancel(), *ln));
        echo = std::make_unique<testing::UDPEcho>(ex);
    }

    // Ends the frontend first, since its connections still use the dialer and the pool, then the
    // pool, the server and the echo target. The pool may already be closed here: endsWithTheTunnel
    // closes it itself.
    asio::awaitable<void> stop() {
        ctx->cancel();
        co_await serving->wait();
        pool->Close();
        co_await pool->wait();
        co_await server->stop();
        echo->close();
    }
};

// A SOCKS5 client's TCP side: the greeting, then one request; returns the reply.
asio::awaitable<Bytes> request(tcp::socket& s, tcp::endpoint at, const Bytes& req) {
    auto [cec] = co_await s.async_connect(at, use_nothrow);
    EXPECT_FALSE(cec) << cec.message();
    // Version 5, one method offered, and that method is 0, no authentication. The server has to
    // choose it, hence the expected answer 5, 0.
    const Bytes greeting = {5, 1, 0};
    co_await asio::async_write(s, asio::buffer(greeting), use_nothrow);
    Bytes method(2);
    co_await asio::async_read(s, asio::buffer(method), use_nothrow);
    EXPECT_EQ(method, (Bytes{5, 0}));
    co_await asio::async_write(s, asio::buffer(req), use_nothrow);
    // The first four bytes are version, reply code, a reserved byte and the address type; the type
    // decides how much is left to read.
    Bytes reply(4);
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(reply), use_nothrow);
    if (rec) {
        // A connection that ends early gives the caller the bytes that did arrive, so its own size
        // or content check fails with the case's name.
        reply.resize(rn);
        co_return reply;
    }
    // An IPv6 address takes 16 bytes and the port 2, so 18; IPv4 takes 4 + 2 = 6, which makes the
    // whole reply 10 bytes.
    const std::size_t rest = reply[3] == proto::AddrIPv6 ? 18 : 6;
    reply.resize(4 + rest);
    co_await asio::async_read(s, asio::buffer(reply.data() + 4, rest), use_nothrow);
    co_return reply;
}

Bytes associate(const Bytes& addrAndPort) {
    Bytes req = {5, 3, 0};
    req.insert(req.end(), addrAndPort.begin(), addrAndPort.end());
    return req;
}

// The relay's address from a successful reply.
udp::endpoint relayOf(const Bytes& reply) {
    // Ten bytes means an IPv4 reply. With another size the test is marked failed and an empty
    // endpoint with port 0 is returned, so nothing is read past the end of the reply.
    EXPECT_EQ(reply.size(), 10u);
    if (reply.size() != 10) {
        return {};
    }
    // The address is in bytes 4 to 7 and the port in bytes 8 and 9, high byte first: 0x1F 0x90
    // would be 8080.
    return udp::endpoint(asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
                         textx::loadBE16(&reply[8]));
}

// A datagram for the relay: header for `dst`, then `payload`.
Bytes toRelay(const Bytes& dst, const Bytes& payload) {
    // Two reserved bytes and the fragment number, where 0 means a whole datagram. The address type
    // follows at index 3; headerCases relies on these positions.
    Bytes b = {0, 0, 0};
    b.insert(b.end(), dst.begin(), dst.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes patterned(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Wraps at 256: with seed 1 the bytes begin 1, 32, 63, and index 9 gives 280 - 256 = 24.
        // The step is odd, so the pattern repeats only after 256 bytes.
        b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    }
    return b;
}

// The next datagram on `s` within `limit`, or nothing.
asio::awaitable<std::optional<Bytes>> receive(udp::socket& s, asiox::Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    // Larger than the biggest UDP payload, so a datagram is never cut short here and a wrong
    // length shows up in the comparison.
    Bytes buf(65536);
    udp::endpoint from;
    asio::steady_timer timer(s.get_executor(), limit);
    // Whichever operation finishes first cancels the other. Errors come back as values, so a
    // failed receive also counts as finished and wins with index 0; that is why ec is checked
    // separately below.
    auto got = co_await (s.async_receive_from(asio::buffer(buf), from, use_nothrow) ||
                         timer.async_wait(use_nothrow));
    if (got.index() != 0) {
        co_return std::nullopt;
    }
    auto [ec, n] = std::get<0>(got);
    if (ec) {
        co_return std::nullopt;
    }
    buf.resize(n);
    co_return buf;
}

// Binding at once, to a port the system picks, means that local_endpoint() already names the port
// before anything is sent. clientPort needs that to put the port into its request.
udp::socket clientSocket(const asio::any_io_executor& ex) {
    udp::socket s(ex);
    s.open(udp::v4());
    s.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s;
}

// Sends `payload` to the echo target through the relay and expects it back whole, from the
// target's address.
asio::awaitable<bool> roundTrip(udp::socket& s, udp::endpoint relay, std::uint16_t echoPort,
                                const Bytes& payload) {
    const Bytes dst = ipv4Wire({127, 0, 0, 1}, echoPort);
    const Bytes out = toRelay(dst, payload);
    s.send_to(asio::buffer(out), relay);
    auto back = co_await receive(s, 3s);
    EXPECT_TRUE(back.has_value()) << payload.size() << " bytes never came back";
    if (!back) {
        co_return false;
    }
    // Comparing whole datagrams works because the header sent names the target as destination and
    // the header received names it as sender: both hold the same address and port.
    EXPECT_EQ(*back, out) << "the answer names the target and carries the bytes sent";
    co_return *back == out;
}

// A UDP ASSOCIATE for 0.0.0.0:0 on `control`; returns the relay's address.
asio::awaitable<udp::endpoint> associateAny(tcp::socket& control, Relay& r) {
    // The caller owns the control connection and must keep it open while it uses the relay,
    // because the association ends with it.
    const Bytes anyAddress = associate(ipv4Wire({0, 0, 0, 0}, 0));
    const Bytes reply = co_await request(control, r.socksEndpoint(), anyAddress);
    co_return relayOf(reply);
}

// ---- The request ---------------------------------------------------------------------------

struct RequestCase {
    std::string name;
    Bytes addr;  // ATYP, address, port
    // Compared as a prefix. A success lists eight bytes and stops before the relay's port, which
    // the system picks; a refusal lists all ten.
    Bytes wantHead;
};

asio::awaitable<void> requestCases() {
    auto ex = co_await asio::this_coro::executor;
    Relay r;
    co_await r.start(Options{});
    // Unspecified addresses, localhost in any spelling tried here and the client's own address are
    // accepted, and the reply names 127.0.0.1. A different loopback address or a different name
    // gets reply code 1 and a zero address.
    const std::vector<RequestCase> cases = {
        {"unspecified address and port", ipv4Wire({0, 0, 0, 0}, 0), {5, 0, 0, 1, 127, 0, 0, 1}},
        {"localhost", nameWire("localhost", 0), {5, 0, 0, 1, 127, 0, 0, 1}},
        {"localhost in capitals with a dot", nameWire("LocalHost.", 7), {5, 0, 0, 1, 127, 0, 0, 1}},
        {"unspecified IPv6 address",
         Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {5, 0, 0, 1, 127, 0, 0, 1}},
        {"the client's own address", ipv4Wire({127, 0, 0, 1}, 0), {5, 0, 0, 1, 127, 0, 0, 1}},
        {"another loopback address", ipv4Wire({127, 0, 0, 2}, 0), {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"another name", nameWire("example.com", 0), {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A fresh connection per case; it closes at the end of the iteration, so associations do
        // not carry over to the next case.
        tcp::socket control(ex);
        const Bytes reply = co_await request(control, r.socksEndpoint(), associate(c.addr));
        EXPECT_GE(reply.size(), c.wantHead.size()) << c.name;
        if (reply.size() < c.wantHead.size()) {
            continue;
        }
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + c.wantHead.size()), c.wantHead) << c.name;
        // A request naming a port accepts datagrams from that port only: round trips are
        // for the requests without one.
        const bool portNamed = c.addr[c.addr.size() - 2] != 0 || c.addr.back() != 0;
        // Code 0 is success. A refusal has a zero address and port, so there is no relay to look
        // at.
        if (reply[1] == 0) {
            EXPECT_NE(relayOf(reply).port(), 0) << c.name;
        }
        // The request for port 7 is left out here: the socket below is bound to a port chosen by
        // the system, and its datagrams would be dropped.
        if (reply[1] == 0 && !portNamed) {
            const udp::endpoint relay = relayOf(reply);
            udp::socket s = clientSocket(ex);
            EXPECT_TRUE(co_await roundTrip(s, relay, r.echo->port(), patterned(100, 1))) << c.name;
        }
    }
    co_await r.stop();
}

TEST(UDPRelay, TheRequestNamesTheClientAndTheReplyTheRelay) {
    testing::runCoro(requestCases, 20s);
}

struct RefusalCase {
    std::string name;
    Options options;
    // The second byte of the reply: 7 is "command not supported" and 1 is "general failure".
    std::uint8_t rep;
};

// Takes the case by value, so the coroutine frame has its own copy across suspensions.
asio::awaitable<void> refusalCase(RefusalCase c) {
    auto ex = co_await asio::this_coro::executor;
    Relay r;
    co_await r.start(c.options);
    tcp::socket control(ex);
    const Bytes anyAddress = associate(ipv4Wire({0, 0, 0, 0}, 0));
    const Bytes reply = co_await request(control, r.socksEndpoint(), anyAddress);
    // The whole reply is compared, so a refusal must also carry an IPv4 address of zeros and port
    // 0.
    EXPECT_EQ(reply, (Bytes{5, c.rep, 0, 1, 0, 0, 0, 0, 0, 0})) << c.name;
    co_await r.stop();
}

TEST(UDPRelay, RefusesWhenTheTunnelCannotCarryDatagrams) {
    // When datagrams are not available at all, on the server or in the dialer, the code is 7. When
    // they are offered but opening the association is refused or gets no answer, it is 1.
    const std::vector<RefusalCase> cases = {
        {"server without datagrams", Options{0, testserver::UDPOpenAnswer::Accept, true}, 7},
        {"dialer without datagrams",
         Options{proto::CapUDP, testserver::UDPOpenAnswer::Accept, false}, 7},
        {"server refuses the association",
         Options{proto::CapUDP, testserver::UDPOpenAnswer::Refuse, true}, 1},
        {"server never answers", Options{proto::CapUDP, testserver::UDPOpenAnswer::Silent, true},
         1},
    };
    for (const auto& c : cases) {
        testing::runCoro([c] { return refusalCase(c); }, 10s);
    }
}

// ---- Datagrams -----------------------------------------------------------------------------

struct HeaderCase {
    std::string name;
    Bytes datagram;  // as the client sends it
    bool passes;
};

asio::awaitable<void> headerCases() {
    auto ex = co_await asio::this_coro::executor;
    Relay r;
    co_await r.start(Options{});
    tcp::socket control(ex);
    // One association serves all the cases, so a bad datagram that ended it would make the cases
    // after it fail.
    const udp::endpoint relay = co_await associateAny(control, r);
    udp::socket s = clientSocket(ex);
    const Bytes dst = ipv4Wire({127, 0, 0, 1}, r.echo->port());
    // Starts from a good datagram and changes one byte, so a drop can have one cause only. Index 0
    // and 1 are reserved, 2 is the fragment number and 3 the address type.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes b = toRelay(dst, {1, 2, 3});
        b[at] = v;
        return b;
    };
    // The two size cases sit on either side of the limit, and an empty payload is still a datagram
    // that must be delivered.
    const std::vector<HeaderCase> cases = {
        {"largest payload", toRelay(dst, patterned(mux::MaxDatagramPayload, 3)), true},
        {"one byte too many", toRelay(dst, patterned(mux::MaxDatagramPayload + 1, 4)), false},
        {"fragment", with(2, 1), false},
        {"first reserved byte", with(0, 1), false},
        {"second reserved byte", with(1, 0x80), false},
        {"destination port 0", toRelay(ipv4Wire({127, 0, 0, 1}, 0), {1}), false},
        {"unknown address type", with(3, 5), false},
        {"header only", Bytes{0, 0, 0}, false},
        {"empty payload", toRelay(dst, {}), true},
        {"target by name", toRelay(nameWire("localhost", r.echo->port()), {9, 9}), true},
    };
    for (const auto& c : cases) {
        // The echo's counter runs on across the cases, so each one compares with its own starting
        // value.
        const std::uint64_t before = r.echo->received();
        s.send_to(asio::buffer(c.datagram), relay);
        if (c.passes) {
            auto back = co_await receive(s, 3s);
            EXPECT_TRUE(back.has_value()) << c.name;
            if (back) {
                // The answer names the sender by its address, whatever the client named.
                Bytes want = toRelay(dst, {});
                // Takes the payload from the tail of what was sent, because the two headers can
                // differ in length. For localhost the datagram has a 16-byte header and 2 payload
                // bytes; the answer has a 10-byte header, so 12 - 10 = 2 bytes are copied.
                want.insert(want.end(), c.datagram.end() - (back->size() - want.size()),
                            c.datagram.end());
                EXPECT_EQ(*back, want) << c.name;
            }
        } else {
            // The next good datagram comes back, and the dropped one never reached the target.
            const Bytes next = {7};
            // Also serves as a barrier: the good datagram is sent after the bad one, so waiting
            // for its echo replaces a fixed sleep. A bad datagram that was let through would be
            // echoed as well and raise the count by two.
            EXPECT_TRUE(co_await roundTrip(s, relay, r.echo->port(), next)) << c.name;
            EXPECT_EQ(r.echo->received(), before + 1) << c.name;
        }
    }
    co_await r.stop();
}

TEST(UDPRelay, DatagramsThatBreakAHeaderRuleAreDroppedAndTheAssociationGoesOn) {
    testing::runCoro(headerCases, 30s);
}

asio::awaitable<void> clientPort(bool named) {
    auto ex = co_await asio::this_coro::executor;
    Relay r;
    co_await r.start(Options{});
    udp::socket first = clientSocket(ex);
    udp::socket other = clientSocket(ex);
    // Port 0 leaves the choice open, and the first datagram to reach the relay then settles it.
    const std::uint16_t port = named ? first.local_endpoint().port() : 0;
    tcp::socket control(ex);
    const Bytes ownAddress = associate(ipv4Wire({127, 0, 0, 1}, port));
    const Bytes reply = co_await request(control, r.socksEndpoint(), ownAddress);
    const udp::endpoint relay = relayOf(reply);
    const Bytes dst = ipv4Wire({127, 0, 0, 1}, r.echo->port());
    if (named) {
        // The named port is fixed from the start: another port is not heard.
        const Bytes out = toRelay(dst, {1});
        // Sent only when the port is named; without a name this datagram would itself fix the
        // association to the wrong socket.
        other.send_to(asio::buffer(out), relay);
    }
    const Bytes two = {2};
    // In the unnamed case this first datagram is what ties the association to its socket.
    EXPECT_TRUE(co_await roundTrip(first, relay, r.echo->port(), two));
    // Once fixed, datagrams from any other port are dropped.
    const Bytes out = toRelay(dst, {3});
    other.send_to(asio::buffer(out), relay);
    const Bytes four = {4};
    EXPECT_TRUE(co_await roundTrip(first, relay, r.echo->port(), four));
    // The payloads 2 and 4 arrived; 3, and 1 in the named case, did not. The expected count is
    // therefore the same in both modes.
    EXPECT_EQ(r.echo->received(), 2u);
    // A short wait is enough, because the round trip just before was sent after the stray datagram
    // and has already been answered.
    auto stray = co_await receive(other, 100ms);
    EXPECT_FALSE(stray.has_value());
    co_await r.stop();
}

TEST(UDPRelay, TheClientPortComesFromTheRequestOrTheFirstDatagram) {
    testing::runCoro([] { return clientPort(true); }, 10s);
    testing::runCoro([] { return clientPort(false); }, 10s);
}

// ---- The end -------------------------------------------------------------------------------

// Polls (bounded) until a UDP socket can be bound to `at`.
asio::awaitable<bool> portReleased(udp::endpoint at) {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = asiox::Context::background(ex);
    // The relay lets go of its socket some time after the association ends, so one attempt could
    // come too early. 300 tries with 10 ms between them give it about 3 s.
    for (int i = 0; i < 300; ++i) {
        // A new socket for each try; leaving the iteration closes it, so the probe does not keep
        // the port itself.
        udp::socket probe(ex);
        error_code ec;
        probe.open(udp::v4(), ec);
        // While the relay still holds the address, the bind fails with an error. A failed open
        // shows up here too, since a socket that is not open cannot be bound.
        probe.bind(at, ec);
        if (!ec) {
            co_return true;
        }
        co_await asiox::sleepFor(ctx, 10ms);
    }
    co_return false;
}

asio::awaitable<void> endsWithControl(bool sendByte) {
    auto ex = co_await asio::this_coro::executor;
    Relay r;
    co_await r.start(Options{});
    tcp::socket control(ex);
    const udp::endpoint relay = co_await associateAny(control, r);
    udp::socket s = clientSocket(ex);
    const Bytes ping = {1};
    // Shows that the association works before it is ended, so the later release of the port means
    // something.
    EXPECT_TRUE(co_await roundTrip(s, relay, r.echo->port(), ping));
    if (sendByte) {
        const Bytes one = {0};
        co_await asio::async_write(control, asio::buffer(one), use_nothrow);
        // The relay closes the control connection too.
        Bytes rest(1);
        auto [ec, n] = co_await asio::async_read(control, asio::buffer(rest), use_nothrow);
        // Reading one byte must fail: either a clean end or a reset will do, but a byte of data
        // would leave ec empty and fail the test.
        EXPECT_TRUE(ec);
    } else {
        control.close();
    }
    // Checked for both ways of ending: the freed port shows from outside that the relay's socket
    // is gone.
    EXPECT_TRUE(co_await portReleased(relay));
    co_await r.stop();
}

TEST(UDPRelay, TheControlConnectionsEndOrAByteOnItReleasesThePort) {
    testing::runCoro([] { return endsWithControl(false); }, 10s);
    testing::runCoro([] { return endsWithControl(true); }, 10s);
}

asio::awaitable<void> endsWithTheTunnel() {
    auto ex = co_await asio::this_coro::executor;
    Relay r;
    co_await r.start(Options{});
    tcp::socket control(ex);
    const udp::endpoint relay = co_await associateAny(control, r);
    // The pair goes away: the association ends, and with it the control connection.
    r.pool->Close();
    Bytes rest(1);
    // The client neither closes nor writes here, so the read can end only from the other side. If
    // the connection stayed open it would wait until the 10 s test limit.
    auto [ec, n] = co_await asio::async_read(control, asio::buffer(rest), use_nothrow);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(co_await portReleased(relay));
    co_await r.stop();
}

TEST(UDPRelay, TheEndOfTheTunnelEndsTheAssociation) {
    testing::runCoro(endsWithTheTunnel, 10s);
}

}  // namespace
}  // namespace vantu
