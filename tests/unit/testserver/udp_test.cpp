// Datagram associations through the test server: relaying to UDP targets and back, the
// answers it can give to an open, and the frames that end a pair.
#include "asiox/wait.hpp"
#include "harness.hpp"
#include "support/run_coro.hpp"
#include "support/udp_echo.hpp"
#include "support/wire_addr.hpp"
#include "testserver/errors.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::testserver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vantu::testing::runCoro;
using vantu::testing::UDPEcho;

// The payload of a datagram frame for 127.0.0.1:`port`.
Bytes datagramTo(std::uint16_t port, const std::string& text) {
    return vantu::testing::loopbackDatagram(port, Bytes(text.begin(), text.end()));
}

// Reads frames until one that is not PAD.
asio::awaitable<OwnedFrame> nextFrame(TestClient& client) {
    // The bound keeps a peer that sends nothing but PAD from holding the test here forever. Both
    // ways out without a real frame return a default `OwnedFrame`, which `answerCase` takes as a
    // sign to stop.
    for (int i = 0; i < 100; ++i) {
        auto f = co_await client.readFrame();
        if (!f) {
            ADD_FAILURE() << "read: " << f.error().message();
            co_return OwnedFrame{};
        }
        if (f->type != proto::FramePAD) {
            co_return std::move(*f);
        }
    }
    co_return OwnedFrame{};
}

Config udpConfig() {
    Config cfg = BaseConfig();
    // This is only the server's half: the tests pass the client's capabilities to `Connected`
    // separately, so one side can leave datagrams out.
    cfg.caps = proto::CapUDP;
    return cfg;
}

asio::awaitable<void> relaysBothWays() {
    auto ex = co_await asio::this_coro::executor;
    UDPEcho echo(ex);
    Setup s = co_await Connected(udpConfig(), proto::CapUDP);
    if (!s.client) {
        co_return;
    }
    TestClient& c = *s.client;
    co_await c.sendFrame(5, proto::FrameUDPOpen, {});
    const OwnedFrame opened = co_await nextFrame(c);
    EXPECT_EQ(opened.type, proto::FrameUDPOpened);
    EXPECT_EQ(opened.id, 5u);
    EXPECT_TRUE(opened.payload.empty());

    // To an IPv4 target and to "localhost": the answer names the target as its sender.
    Bytes byName = vantu::testing::nameWire("localhost", echo.port());
    byName.push_back('n');
    const std::vector<Bytes> sent = {datagramTo(echo.port(), "ping"), byName};
    const std::vector<Bytes> expected = {datagramTo(echo.port(), "ping"),
                                         datagramTo(echo.port(), "n")};
    // Each datagram is answered before the next is sent, because UDP does not promise to keep
    // their order.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        co_await c.sendFrame(5, proto::FrameDatagram, sent[i]);
        const OwnedFrame back = co_await nextFrame(c);
        EXPECT_EQ(back.type, proto::FrameDatagram);
        EXPECT_EQ(back.id, 5u);
        EXPECT_EQ(back.payload, expected[i]);
    }

    // After the client's close nothing more is relayed; a datagram for it is ignored.
    auto& obs = s.server->observed();
    co_await c.sendFrame(5, proto::FrameUDPClose, {});
    EXPECT_TRUE(co_await WaitObserved(obs, [&] { return obs.associationsClosed == 1; }));
    co_await c.sendFrame(5, proto::FrameDatagram, datagramTo(echo.port(), "late"));
    // The ping marks the end of what the late datagram could cause. If the next frame is the PONG,
    // the server sent no datagram back before it and the pair is still alive.
    co_await c.sendFrame(0, proto::FramePING, Bytes(8, 1));
    const OwnedFrame pong = co_await nextFrame(c);
    EXPECT_EQ(pong.type, proto::FramePONG);
    // The two are "ping" and "n"; a relayed "late" would make it three.
    EXPECT_EQ(echo.received(), 2u);
    EXPECT_EQ(obs.datagramsFromClient, 2u);
    EXPECT_EQ(obs.associationsOpened, 1u);
    co_await s.server->stop();
}

TEST(TestServerUDP, RelaysDatagramsToTargetsAndBackWithTheSender) {
    runCoro(relaysBothWays);
}

asio::awaitable<void> dropsWhatItMustNotSend() {
    Setup s = co_await Connected(udpConfig(), proto::CapUDP);
    if (!s.client) {
        co_return;
    }
    TestClient& c = *s.client;
    co_await c.sendFrame(1, proto::FrameUDPOpen, {});
    // Takes the answer to the open off the stream, so both datagrams go to an association the
    // server has already dealt with.
    co_await nextFrame(c);
    // A documentation address is never dialled; an unknown name is never looked up.
    Bytes outside = {proto::AddrIPv4, 192, 0, 2, 1, 0, 53, 'x'};
    // Type, a length of 11 for "example.com", the name, then port 53 as two bytes. No payload
    // follows, so this datagram is empty, while the one above carries a single 'x'.
    Bytes name = {
        proto::AddrDomain, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 53};
    co_await c.sendFrame(1, proto::FrameDatagram, outside);
    co_await c.sendFrame(1, proto::FrameDatagram, name);
    auto& obs = s.server->observed();
    // Waiting for both drops first gives the next check its meaning: a zero read earlier could
    // just mean that the server had not got to the datagrams yet.
    EXPECT_TRUE(co_await WaitObserved(obs, [&] { return obs.datagramsDropped == 2; }));
    EXPECT_EQ(obs.datagramsToTargets, 0u);
    co_await s.server->stop();
}

TEST(TestServerUDP, SendsNothingOutsideLoopback) {
    runCoro(dropsWhatItMustNotSend);
}

// What the client sees after asking for association 3, by the server's answer.
struct AnswerCase {
    std::string name;
    UDPOpenAnswer answer;
    // Makes the server also send a datagram for an id the client never opened; the table expects
    // 1003 for a client that asked for 3.
    bool unknownDatagram;
    std::vector<std::pair<proto::FrameType, std::uint64_t>> frames;  // before the PONG
};

asio::awaitable<void> answerCase(AnswerCase tc) {
    Config cfg = udpConfig();
    cfg.faults.udpOpen = tc.answer;
    cfg.faults.udpUnknownDatagram = tc.unknownDatagram;
    Setup s = co_await Connected(std::move(cfg), proto::CapUDP);
    if (!s.client) {
        co_return;
    }
    TestClient& c = *s.client;
    co_await c.sendFrame(3, proto::FrameUDPOpen, {});
    // The PONG closes the list of answers. Without it the silent case would wait for a frame that
    // never comes; with it, that case ends with an empty list.
    co_await c.sendFrame(0, proto::FramePING, Bytes(8, 2));
    std::vector<std::pair<proto::FrameType, std::uint64_t>> got;
    // The longest expected list has two frames, so ten rounds leave room for surplus ones to show
    // up in the comparison.
    for (int i = 0; i < 10; ++i) {
        const OwnedFrame f = co_await nextFrame(c);
        if (f.type == proto::FramePONG || f.type == proto::FrameType{}) {
            break;
        }
        got.emplace_back(f.type, f.id);
    }
    EXPECT_EQ(got, tc.frames) << tc.name;
    co_await s.server->stop();
}

// The frames are compared in order, so "datagram first" passes only if the datagram for id 3
// arrives before the acceptance of that id.
TEST(TestServerUDP, AnswersAnOpenAsConfigured) {
    const std::vector<AnswerCase> cases = {
        {"accept", UDPOpenAnswer::Accept, false, {{proto::FrameUDPOpened, 3}}},
        {"refuse", UDPOpenAnswer::Refuse, false, {{proto::FrameUDPClose, 3}}},
        {"silent", UDPOpenAnswer::Silent, false, {}},
        {"twice",
         UDPOpenAnswer::AcceptTwice,
         false,
         {{proto::FrameUDPOpened, 3}, {proto::FrameUDPOpened, 3}}},
        {"datagram first",
         UDPOpenAnswer::DatagramFirst,
         false,
         {{proto::FrameDatagram, 3}, {proto::FrameUDPOpened, 3}}},
        {"unknown datagram",
         UDPOpenAnswer::Accept,
         true,
         {{proto::FrameUDPOpened, 3}, {proto::FrameDatagram, 1003}}},
    };
    for (const auto& tc : cases) {
        // `tc` is copied into the lambda and again into the coroutine's parameter, so the
        // coroutine owns its case across suspensions.
        runCoro([tc] { return answerCase(tc); });
    }
}

// Frames that end the pair, each on a fresh pair whose client asked for association 1 first
// (unless it did not offer datagrams).
struct ViolationCase {
    std::string name;
    // Zero means the client offers no datagrams; `violationCase` then skips the opening of
    // association 1.
    std::uint32_t clientCaps;
    std::uint64_t id;
    proto::FrameType type;
    std::uint8_t flags;
    Bytes payload;
};

asio::awaitable<void> violationCase(ViolationCase tc) {
    Setup s = co_await Connected(udpConfig(), tc.clientCaps);
    if (!s.client) {
        co_return;
    }
    TestClient& c = *s.client;
    // With association 1 in place, a second open of id 1 is a true duplicate, and the bad datagram
    // and the bad close concern an association that exists.
    if (tc.clientCaps != 0) {
        co_await c.sendFrame(1, proto::FrameUDPOpen, {});
        co_await nextFrame(c);
    }
    Bytes record;
    // Built by hand because `EncodeFrame` has no way to set flags. The frame only views
    // `tc.payload`, which lives as long as this coroutine.
    proto::Frame f{tc.id, tc.type, tc.flags, tc.payload};
    // The encoder has to accept the frame, otherwise the server would never see the violation.
    EXPECT_FALSE(f.Append(record));
    co_await c.sendRecord(record);
    auto& obs = s.server->observed();
    // The close reason is read only after the pair is counted as closed; before that it would say
    // nothing about this frame.
    EXPECT_TRUE(co_await WaitObserved(obs, [&] { return obs.pairsClosed == 1; })) << tc.name;
    EXPECT_EQ(obs.lastCloseReason, Error::errProtocol) << tc.name;
    co_await s.server->stop();
}

TEST(TestServerUDP, FramesAgainstTheAssociationRulesEndThePair) {
    // The rows cover a missing agreement, a wrong id, flag or payload, a repeated open, a frame
    // only the server may send, and port 0. In the payload column `{}` is empty, while `{0}` is
    // one byte of value zero.
    const std::vector<ViolationCase> cases = {
        {"open without datagrams agreed", 0, 1, proto::FrameUDPOpen, 0, {}},
        {"open on stream 0", proto::CapUDP, 0, proto::FrameUDPOpen, 0, {}},
        {"open with a flag", proto::CapUDP, 2, proto::FrameUDPOpen, 1, {}},
        {"open with a payload", proto::CapUDP, 2, proto::FrameUDPOpen, 0, {1}},
        {"second open of the same id", proto::CapUDP, 1, proto::FrameUDPOpen, 0, {}},
        {"acceptance from the client", proto::CapUDP, 1, proto::FrameUDPOpened, 0, {}},
        {"datagram to port 0", proto::CapUDP, 1, proto::FrameDatagram, 0, datagramTo(0, "x")},
        {"close with a payload", proto::CapUDP, 1, proto::FrameUDPClose, 0, {0}},
    };
    for (const auto& tc : cases) {
        runCoro([tc] { return violationCase(tc); });
    }
}

}  // namespace
}  // namespace vantu::testserver::testing
