/*
 * Plays the client's side of the tunnel against the test server, over two TCP connections that
 * carry one direction each once their preambles are written. The calls must come in order: `dial`
 * connects, `openRecords` (or `handshake`) fills `writer_` and `reader_`, and only then may frames
 * or records pass, since both optionals are dereferenced unchecked. Outgoing frames are encoded
 * and written as whole records; incoming records are split into frames that own their bytes.
 */
#include "test_client.hpp"

#include "asiox/wait.hpp"
#include "testserver/errors.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>

namespace vantu::testserver::testing {

using asiox::use_nothrow;

namespace {

// Connects one leg and writes its preamble, the role byte followed by the session id, as plain
// bytes ahead of any record. Both legs of a client carry the same id and differ in the role.
asio::awaitable<result<std::unique_ptr<asiox::TcpStream>>> dialLeg(asio::ip::tcp::endpoint server,
                                                                   proto::Role role,
                                                                   SessionID sid) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(server, use_nothrow);
    if (ec) {
        co_return ec;
    }
    auto leg = std::make_unique<asiox::TcpStream>(std::move(sock));
    // Sized up front: g++ 12 warns falsely about push_back followed by insert.
    std::vector<std::uint8_t> preamble(preambleLen);
    preamble[0] = role;
    std::copy(sid.begin(), sid.end(), preamble.begin() + 1);
    auto [wec, n] = co_await asiox::writeAll(*leg, asiox::ConstBuffers::of(asio::buffer(preamble)));
    if (wec) {
        co_return wec;
    }
    co_return std::move(leg);
}

}  // namespace

std::vector<std::uint8_t> HelloPayload(const SessionID& sid, std::uint8_t role, std::uint32_t caps,
                                       std::span<const std::uint8_t> extra) {
    // 22 is 1 byte of version, 16 of session id from offset 1, 1 of role at offset 17 and 4 of
    // capabilities from offset 18.
    std::vector<std::uint8_t> p(22 + extra.size());
    p[0] = proto::Version;
    std::copy(sid.begin(), sid.end(), p.begin() + 1);
    p[17] = role;
    for (int i = 0; i < 4; ++i) {
        // Most significant byte first: `caps` 0x01020304 is shifted by 24, 16, 8 and 0, which puts
        // 1, 2, 3, 4 at offsets 18 to 21.
        p[18 + i] = static_cast<std::uint8_t>(caps >> (24 - 8 * i));
    }
    std::copy(extra.begin(), extra.end(), p.begin() + 22);
    return p;
}

std::vector<std::uint8_t> EncodeFrame(std::uint64_t id, proto::FrameType type,
                                      std::span<const std::uint8_t> payload) {
    proto::Frame f;
    f.StreamID = id;
    f.Type = type;
    f.Payload = payload;
    std::vector<std::uint8_t> out;
    // A true result from `Append` means failure. The caller then gets an empty vector, with
    // anything partly written thrown away. Flags can't be set through this function.
    if (f.Append(out)) {
        out.clear();
    }
    return out;
}

TestClient::TestClient(std::unique_ptr<asiox::TcpStream> up, std::unique_ptr<asiox::TcpStream> down,
                       std::vector<std::uint8_t> psk, SessionID sid)
    : up_(std::move(up)), down_(std::move(down)), psk_(std::move(psk)), sid_(sid) {}

asio::awaitable<result<std::unique_ptr<TestClient>>> TestClient::dial(
    asio::ip::tcp::endpoint server, std::vector<std::uint8_t> psk, SessionID sid, bool downFirst) {
    auto first = co_await dialLeg(server, downFirst ? proto::RoleDown : proto::RoleUp, sid);
    if (!first) {
        co_return first.error();
    }
    // The second leg starts only after the first one's preamble has been written. If it fails, the
    // first leg is destroyed on return.
    auto second = co_await dialLeg(server, downFirst ? proto::RoleUp : proto::RoleDown, sid);
    if (!second) {
        co_return second.error();
    }
    // Puts the legs back in their places: with `downFirst`, `first` holds the down leg and
    // `second` the up leg.
    auto up = downFirst ? std::move(*second) : std::move(*first);
    auto down = downFirst ? std::move(*first) : std::move(*second);
    co_return std::unique_ptr<TestClient>(
        new TestClient(std::move(up), std::move(down), std::move(psk), sid));
}

asio::awaitable<error_code> TestClient::openRecords() {
    auto w = co_await secureconn::Writer::NewWriter(*up_, psk_, proto::RoleUp);
    if (!w) {
        co_return w.error();
    }
    writer_.emplace(std::move(*w));
    // On failure here `writer_` is already set while `reader_` stays empty, so `downSalt` and the
    // read methods must not be used.
    auto r = co_await secureconn::Reader::NewReader(*down_, psk_, proto::RoleDown);
    if (!r) {
        co_return r.error();
    }
    reader_.emplace(std::move(*r));
    co_return error_code{};
}

asio::awaitable<error_code> TestClient::sendHello(std::uint32_t caps,
                                                  std::vector<std::uint8_t> extra) {
    auto payload = HelloPayload(sid_, proto::RoleUp, caps, extra);
    co_return co_await sendFrame(proto::ControlStream, proto::FrameHELLO, std::move(payload));
}

asio::awaitable<error_code> TestClient::handshake(std::uint32_t caps,
                                                  std::vector<std::uint8_t> extra) {
    error_code ec = co_await openRecords();
    if (ec) {
        co_return ec;
    }
    ec = co_await sendHello(caps, std::move(extra));
    if (ec) {
        co_return ec;
    }
    // Reads a whole record instead of calling `readFrame`, so a second frame packed in with the
    // hello is noticed and the hello never enters `pending_`. Only the frame's type is checked,
    // not its payload.
    auto frames = co_await readRecord();
    if (!frames) {
        co_return frames.error();
    }
    if (frames->size() != 1 || (*frames)[0].type != proto::FrameHELLO) {
        co_return Error::errProtocol;
    }
    co_return error_code{};
}

asio::awaitable<error_code> TestClient::sendFrame(std::uint64_t id, proto::FrameType type,
                                                  std::vector<std::uint8_t> payload) {
    co_return co_await sendRecord(EncodeFrame(id, type, payload));
}

asio::awaitable<error_code> TestClient::sendRecord(std::vector<std::uint8_t> record) {
    // One record at a time on the up leg, whoever sends.
    auto idle = [this] { return !writing_; };
    co_await asiox::waitUntil(idle, asiox::Sources(&writeDone_));
    // No suspension lies between the end of the wait and this line. The flag then stays set while
    // `WriteRecord` is suspended, which holds back a second sender.
    writing_ = true;
    const error_code ec = co_await writer_->WriteRecord(record);
    // Cleared before the notification, so that a waiter checking `idle` again finds it true. This
    // also runs when the write returned an error.
    writing_ = false;
    writeDone_.notifyAll();
    co_return ec;
}

asio::awaitable<result<std::vector<OwnedFrame>>> TestClient::readRecord() {
    auto record = co_await reader_->ReadRecord();
    if (!record) {
        co_return record.error();
    }
    std::vector<OwnedFrame> out;
    std::span<const std::uint8_t> rest = *record;
    // A record without plaintext gives an empty list, not an error. A frame that fails to parse
    // discards the frames already taken from the same record.
    while (!rest.empty()) {
        auto parsed = proto::ParseFrame(rest);
        if (!parsed) {
            co_return parsed.error();
        }
        const proto::Frame& f = parsed->frame;
        // The payload is copied because the parsed one is only a view, and `record` is gone once
        // this coroutine returns.
        out.push_back(OwnedFrame{f.StreamID, f.Type, f.Flags,
                                 std::vector<std::uint8_t>(f.Payload.begin(), f.Payload.end())});
        rest = parsed->rest;
    }
    maxFramesPerRecord_ = std::max(maxFramesPerRecord_, out.size());
    co_return out;
}

asio::awaitable<result<OwnedFrame>> TestClient::readFrame() {
    // Loops because a record may hold no frames. With a record of three frames, the first call
    // returns one and the next two calls are served from `pending_` without reading. A direct
    // `readRecord` call bypasses that queue, so mixing the two can deliver frames out of order.
    while (pending_.empty()) {
        auto frames = co_await readRecord();
        if (!frames) {
            co_return frames.error();
        }
        for (auto& f : *frames) {
            pending_.push_back(std::move(f));
        }
    }
    OwnedFrame f = std::move(pending_.front());
    pending_.pop_front();
    co_return f;
}

}  // namespace vantu::testserver::testing
