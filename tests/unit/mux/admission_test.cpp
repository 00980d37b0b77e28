/*
 * Checks the client's handshake over two in-memory legs, where the test plays the server by
 * feeding the down leg with a salt and a sealed record prepared beforehand. A table of server
 * answers says which are accepted, with which capabilities, and which error the others give.
 * Further coroutines open the client's up leg to compare its hello byte for byte, and cover an
 * early end of the leg, a wrong key, a timeout, a cancelled context and a device that cannot sign.
 * The tests themselves only run these coroutines to their end.
 */
#include "mux/admission.hpp"

#include "asiox/errors.hpp"
#include "mux/errors.hpp"
#include "peer.hpp"
#include "proto/errors.hpp"
#include "secureconn/errors.hpp"
#include "support/memory_stream.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantu::mux {
namespace {

using test::Bytes;
using test::OwnedFrame;
using test::testPSK;
using testing::MemoryStream;

// Sixteen ascending bytes, A0 to AF, so a shifted or reordered id would not compare equal.
const SessionID sid = [] {
    SessionID s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return s;
}();

// Takes the role as a raw number so that the table can build hellos a proper server would not
// send. Without extra the payload is 22 bytes: version 1, session id 16, role 1, caps 4.
Bytes helloPayload(std::uint8_t version, const SessionID& id, std::uint8_t role, std::uint32_t caps,
                   std::size_t extra = 0) {
    Hello h;
    h.Version = version;
    h.SessionID = id;
    h.Role = static_cast<proto::Role>(role);
    h.Caps = caps;
    h.Extra.assign(extra, 0xEE);
    Bytes out;
    h.AppendPayload(out);
    return out;
}

struct ServerAnswer {
    std::string name;
    std::function<Bytes()> record;  // plaintext of the server's first record
    error_code want;                // none: accepted
    // Compared only when want is empty; refused answers leave it at 0.
    std::uint32_t wantCaps = 0;
};

Bytes one(OwnedFrame f) {
    return test::encode({std::move(f)});
}

// In the accepted rows the server says version 1, role 2 and the client's own session id. Most
// refused hello rows change a single thing from that, so a failure points at the check that broke.
const std::vector<ServerAnswer> answers = {
    {"hello with the udp bit",
     [] {
         return one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 2)});
     },
     {},
     2},
    {"hello without caps",
     [] {
         return one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 0)});
     },
     {},
     0},
    {"hello with caps 3 keeps only what was offered",
     [] {
         // The client offers only the udp bit, 2, so 3 & 2 leaves 2: a server cannot switch on
         // what was not offered.
         return one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 3)});
     },
     {},
     2},
    {"hello with 8 extra bytes",
     [] {
         return one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 2, 8)});
     },
     {},
     2},
    {"refusal 1",
     [] {
         return one({0, proto::FrameRST, 0, {1}});
     },
     proto::Error::ErrDeviceRequired},
    {"refusal 2",
     [] {
         return one({0, proto::FrameRST, 0, {2}});
     },
     proto::Error::ErrDeviceLimit},
    {"refusal 3",
     [] {
         return one({0, proto::FrameRST, 0, {3}});
     },
     proto::Error::ErrDeviceRevoked},
    {"refusal 4",
     [] {
         return one({0, proto::FrameRST, 0, {4}});
     },
     proto::Error::ErrAccessEnded},
    {"refusal with code 5",
     [] {
         // Only codes 1 to 4 have an error of their own; any other refusal counts as a protocol
         // error.
         return one({0, proto::FrameRST, 0, {5}});
     },
     Error::errProtocol},
    {"refusal with two bytes",
     [] {
         // The first byte alone would be a valid refusal, so this shows that the length is checked
         // too.
         return one({0, proto::FrameRST, 0, {2, 2}});
     },
     Error::errProtocol},
    {"hello with role 1",
     [] {
         return one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 1, 2)});
     },
     Error::errProtocol},
    {"hello with version 2",
     [] {
         return one({0, proto::FrameHELLO, 0, helloPayload(2, sid, 2, 2)});
     },
     Error::errProtocol},
    {"hello for another session",
     [] {
         SessionID other = sid;
         // Flips one bit, A5 to A4, the smallest difference the comparison of ids must notice.
         other[5] ^= 1;
         return one({0, proto::FrameHELLO, 0, helloPayload(1, other, 2, 2)});
     },
     Error::errProtocol},
    {"hello of 21 bytes",
     [] {
         Bytes p = helloPayload(1, sid, 2, 2);
         p.pop_back();
         return one({0, proto::FrameHELLO, 0, p});
     },
     Error::errProtocol},
    {"hello on stream 1",
     [] {
         return one({1, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 2)});
     },
     Error::errProtocol},
    {"hello with flags 1",
     [] {
         return one({0, proto::FrameHELLO, 1, helloPayload(1, sid, 2, 2)});
     },
     Error::errProtocol},
    {"hello followed by another frame",
     [] {
         // Both frames sit in one record, and the second makes it invalid although the hello
         // itself is good.
         return test::encode(
             {{0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 2)}, {0, proto::FramePAD, 0, {}}});
     },
     Error::errProtocol},
    {"a data frame",
     [] {
         return one({0, proto::FrameDATA, 0, {1}});
     },
     Error::errProtocol},
};

// What the server sends on the down leg: its salt and then one sealed record.
asio::awaitable<Bytes> serverDown(Bytes plain, Bytes psk) {
    // The writer needs a stream, so it writes into a scratch one whose collected bytes are then
    // fed to the client's down leg.
    MemoryStream scratch(co_await asio::this_coro::executor);
    auto w = co_await secureconn::Writer::NewWriter(scratch, psk, proto::RoleDown);
    co_await w->WriteRecord(plain);
    co_return scratch.written();
}

asio::awaitable<void> everyServerAnswer() {
    auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex);
    for (const auto& a : answers) {
        auto up = std::make_shared<MemoryStream>(ex);
        auto down = std::make_shared<MemoryStream>(ex);
        const Bytes wire = co_await serverDown(a.record(), testPSK);
        // The whole answer is there before the handshake starts, so the 5s limit plays no part in
        // the outcome.
        down->feed(wire);
        auto hs = co_await handshake(ctx, up, down, testPSK, nullptr, proto::CapUDP, sid, 5s);
        // A default error_code is false, which marks the rows that must be accepted.
        if (!a.want) {
            EXPECT_TRUE(hs.has_value()) << a.name << ": " << hs.error().message();
            if (hs) {
                EXPECT_EQ(hs->caps, a.wantCaps) << a.name;
            }
            EXPECT_FALSE(up->closed()) << a.name;
        } else {
            EXPECT_FALSE(hs.has_value()) << a.name;
            if (!hs) {
                EXPECT_EQ(hs.error(), a.want) << a.name << ": " << hs.error().message();
            }
            EXPECT_TRUE(up->closed() && down->closed()) << a.name << ": a failure closes both legs";
        }
        // The client's hello went out alone in the first record after its salt.
        const auto& writes = up->writes();
        // One write for the salt and one for the hello's record. This holds for refused answers
        // too, since the client sends its hello without waiting for a good one.
        EXPECT_EQ(writes.size(), 2u) << a.name;
    }
}

TEST(Handshake, EveryServerAnswerEndsAsItShould) {
    testing::runCoro(everyServerAnswer, 20s);
}

// Frame header (stream 0, HELLO, flags 0, length 22), then 01, the session id, 01, 00 00 00 02.
Bytes expectedClientHello() {
    Bytes want = {0x00, 0x08, 0x00, 0x00, 0x16, 0x01};
    want.insert(want.end(), sid.begin(), sid.end());
    const Bytes tail = {0x01, 0x00, 0x00, 0x00, 0x02};
    want.insert(want.end(), tail.begin(), tail.end());
    return want;
}

// Completes a handshake first, then decrypts what the client wrote, using the same key and the up
// role.
asio::awaitable<void> clientHelloBytes() {
    auto ex = co_await asio::this_coro::executor;
    auto up = std::make_shared<MemoryStream>(ex);
    auto down = std::make_shared<MemoryStream>(ex);
    const Bytes ok = one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 2)});
    down->feed(co_await serverDown(ok, testPSK));
    const auto ctx = asiox::Context::background(ex);
    auto hs = co_await handshake(ctx, up, down, testPSK, nullptr, proto::CapUDP, sid, 5s);
    EXPECT_TRUE(hs.has_value());

    // Open the client's up leg as the server would and look at the hello.
    MemoryStream serverUp(ex);
    serverUp.feed(up->written());
    auto r = co_await secureconn::Reader::NewReader(serverUp, testPSK, proto::RoleUp);
    auto rec = co_await r->ReadRecord();
    // Copies the record out, so the comparison covers the frame header as well as the payload and
    // would show any extra frame.
    const Bytes plain(rec->begin(), rec->end());
    EXPECT_EQ(plain, expectedClientHello()) << "without a device the hello payload is 22 bytes";
}

TEST(Handshake, ClientHelloWithoutDeviceIsTwentyTwoBytes) {
    testing::runCoro(clientHelloBytes);
}

asio::awaitable<void> failuresOfTheLegsAndTheKey() {
    auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex);
    {
        // The server hangs up before its salt.
        auto up = std::make_shared<MemoryStream>(ex);
        auto down = std::make_shared<MemoryStream>(ex);
        // The leg's own end of file comes back unchanged, not turned into a protocol error.
        down->feedEOF();
        auto hs = co_await handshake(ctx, up, down, testPSK, nullptr, proto::CapUDP, sid, 5s);
        EXPECT_EQ(hs.error(), asio::error::eof);
    }
    {
        // The server uses another key.
        auto up = std::make_shared<MemoryStream>(ex);
        auto down = std::make_shared<MemoryStream>(ex);
        // The answer is a valid hello sealed under a different key, so only the record's
        // authentication can fail.
        const Bytes otherKey(32, 0x01);
        const Bytes ok = one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 2)});
        down->feed(co_await serverDown(ok, otherKey));
        auto hs = co_await handshake(ctx, up, down, testPSK, nullptr, proto::CapUDP, sid, 5s);
        EXPECT_EQ(hs.error(), secureconn::Error::ErrAuthentication);
    }
    {
        // A server that waits for the client's hello before its salt never completes.
        auto up = std::make_shared<MemoryStream>(ex);
        auto down = std::make_shared<MemoryStream>(ex);
        // Nothing is fed to the down leg, so the read can end only through the 30ms limit.
        auto hs = co_await handshake(ctx, up, down, testPSK, nullptr, proto::CapUDP, sid, 30ms);
        EXPECT_EQ(hs.error(), asiox::Error::ioTimeout);
        EXPECT_TRUE(down->closed());
    }
    {
        // Ending the context closes both legs and reports the context's error.
        auto up = std::make_shared<MemoryStream>(ex);
        auto down = std::make_shared<MemoryStream>(ex);
        auto child = ctx.withCancel();
        // post never runs its function inline, so the cancel comes after this coroutine has gone
        // on into the handshake.
        asio::post(ex, [child] { child.cancel(); });
        auto hs = co_await handshake(child, up, down, testPSK, nullptr, proto::CapUDP, sid, 5s);
        EXPECT_EQ(hs.error(), asiox::Error::canceled);
        EXPECT_TRUE(up->closed() && down->closed());
    }
}

TEST(Handshake, LegEndsWrongKeysTimeoutsAndCancellation) {
    testing::runCoro(failuresOfTheLegsAndTheKey);
}

// Has a name and a public key but returns an empty signature, which the handshake must take as no
// proof at all.
struct FailingSigner : proto::DeviceSigner {
    std::string Name() const override { return "x"; }
    std::vector<std::uint8_t> PublicKey() const override { return Bytes(91, 1); }
    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t>) const override { return {}; }
};

asio::awaitable<void> unusableDeviceFailsTheHandshake() {
    auto ex = co_await asio::this_coro::executor;
    auto up = std::make_shared<MemoryStream>(ex);
    auto down = std::make_shared<MemoryStream>(ex);
    const Bytes ok = one({0, proto::FrameHELLO, 0, helloPayload(1, sid, 2, 2)});
    // The server's answer is a good one, so the signer is the only cause left for the failure.
    down->feed(co_await serverDown(ok, testPSK));
    const FailingSigner signer;
    const auto ctx = asiox::Context::background(ex);
    auto hs = co_await handshake(ctx, up, down, testPSK, &signer, proto::CapUDP, sid, 5s);
    EXPECT_EQ(hs.error(), proto::Error::ErrDeviceRequired);
    // The single write is the salt; the hello's record would have been the second.
    EXPECT_EQ(up->writes().size(), 1u) << "no hello goes out without a proof";
}

TEST(Handshake, ADeviceWithoutASignatureFailsWithDeviceRequired) {
    testing::runCoro(unusableDeviceFailsTheHandshake);
}

}  // namespace
}  // namespace vantu::mux
