/*
 * Plays the server end of a mux pair over loopback TCP, so that a test can decide record by record
 * what the client receives. connectPair dials two links, gives their server ends to a Peer, runs
 * both halves of the handshake at once and starts a Pair on the client ends. acceptHello has to
 * run before any other Peer call, because it fills the reader and writer that the others
 * dereference. Outgoing frames pass through encode into one record; incoming records are split
 * back into owned frames.
 */
#include "peer.hpp"

#include "support/loopback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantu::mux::test {

Bytes encode(const std::vector<OwnedFrame>& frames) {
    Bytes out;
    for (const auto& f : frames) {
        proto::Frame frame{f.id, f.type, f.flags, f.payload};
        // Append returns a value that tests true on failure, so a partly built buffer is never
        // returned.
        if (frame.Append(out)) {
            throw std::runtime_error("frame does not encode");
        }
    }
    return out;
}

asio::awaitable<void> Peer::acceptHello() {
    auto w = co_await secureconn::Writer::NewWriter(*down, testPSK, proto::RoleDown);
    writer.emplace(std::move(w.value()));
    auto r = co_await secureconn::Reader::NewReader(*up, testPSK, proto::RoleUp);
    reader.emplace(std::move(r.value()));
    auto frames = co_await readRecord();
    // The first record must hold the hello alone; a hello packed together with another frame is
    // rejected too.
    if (frames.size() != 1 || frames[0].type != proto::FrameHELLO) {
        throw std::runtime_error("expected one hello");
    }
    clientHello = ParseHello(frames[0].payload).value();
}

asio::awaitable<void> Peer::sendRecord(Bytes plain) {
    const error_code ec = co_await writer->WriteRecord(plain);
    if (ec) {
        throw boost::system::system_error(ec);
    }
}

asio::awaitable<void> Peer::send(std::vector<OwnedFrame> frames) {
    co_await sendRecord(encode(frames));
}

asio::awaitable<std::vector<OwnedFrame>> Peer::readRecord() {
    auto record = co_await reader->ReadRecord();
    if (!record) {
        throw boost::system::system_error(record.error());
    }
    std::vector<OwnedFrame> out;
    std::span<const std::uint8_t> rest = *record;
    // Each pass takes one frame off the front and goes on with what is left, so a record of three
    // frames loops three times and an empty one gives an empty list.
    while (!rest.empty()) {
        auto parsed = proto::ParseFrame(rest).value();
        out.push_back(OwnedFrame{parsed.frame.StreamID, parsed.frame.Type, parsed.frame.Flags,
                                 Bytes(parsed.frame.Payload.begin(), parsed.frame.Payload.end())});
        rest = parsed.rest;
    }
    co_return out;
}

// The bound counts records, not frames. Frames behind the match in the same record are dropped:
// from DATA, WND, FIN, asking for WND loses the FIN for later calls.
asio::awaitable<OwnedFrame> Peer::readUntil(proto::FrameType type) {
    for (int i = 0; i < 10000; ++i) {
        auto frames = co_await readRecord();
        for (auto& f : frames) {
            if (f.type == type) {
                co_return f;
            }
        }
    }
    throw std::runtime_error("frame never came");
}

namespace {

asio::awaitable<Handshake> clientSide(Leg up, Leg down, SessionID sid) {
    auto ctx = asiox::Context::background(co_await asio::this_coro::executor);
    auto hs = co_await handshake(ctx, up, down, testPSK, nullptr, proto::CapUDP, sid, 5s);
    co_return std::move(hs.value());
}

asio::awaitable<void> serverSide(Peer* peer, std::uint32_t caps) {
    co_await peer->acceptHello();
    Hello hello;
    // The reply repeats the session id from the client's hello, so acceptHello must have finished
    // first.
    hello.SessionID = peer->clientHello.SessionID;
    hello.Role = proto::RoleDown;
    hello.Caps = caps;
    OwnedFrame f{0, proto::FrameHELLO, 0, {}};
    hello.AppendPayload(f.payload);
    std::vector<OwnedFrame> frames;
    frames.push_back(std::move(f));
    co_await peer->send(std::move(frames));
}

}  // namespace

asio::awaitable<Connected> connectPair(Timing timing, std::uint32_t serverCaps,
                                       std::function<Leg(Leg)> wrapUp) {
    using namespace asio::experimental::awaitable_operators;
    auto upLink = co_await testing::tcpPair();
    auto downLink = co_await testing::tcpPair();
    auto peer = std::make_unique<Peer>();
    peer->up = std::move(upLink.server);
    peer->down = std::move(downLink.server);
    Leg up(std::move(upLink.client));
    if (wrapUp) {
        up = wrapUp(std::move(up));
    }
    Leg down(std::move(downLink.client));
    SessionID sid{};
    sid[0] = 0x42;
    // Both halves have to run concurrently, since each waits for bytes the other sends; one after
    // the other would stall. If either throws, the operator cancels the other and the exception
    // leaves connectPair.
    auto hs = co_await (clientSide(up, down, sid) && serverSide(peer.get(), serverCaps));
    auto pair = std::make_shared<Pair>(co_await asio::this_coro::executor, std::move(hs.send),
                                       std::move(hs.recv), up, down, hs.caps, timing);
    pair->start();
    co_return Connected{std::move(pair), std::move(peer)};
}

}  // namespace vantu::mux::test
