#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"
#include "asiox/tcp_stream.hpp"
#include "proto/codec.hpp"
#include "secureconn/secureconn.hpp"
#include "testserver/leg_acceptor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantu::testserver::testing {

using boost::system::result;

/// A received frame with its own copy of the payload.
struct OwnedFrame {
    std::uint64_t id = 0;
    proto::FrameType type{};
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> payload;
};

/// The smallest client of the tunnel protocol: two plain legs, the client's half of the
/// handshake, and frames sent and received one record at a time. Tests drive every step
/// themselves, so they can also do it wrong.
class TestClient {
public:
    /// Dials both legs and writes their preambles: the up leg first, or the down leg first.
    static asio::awaitable<result<std::unique_ptr<TestClient>>> dial(asio::ip::tcp::endpoint server,
                                                                     std::vector<std::uint8_t> psk,
                                                                     SessionID sid,
                                                                     bool downFirst = false);

    /// Sends the up-leg salt, then reads the down-leg salt.
    asio::awaitable<error_code> openRecords();
    /// Sends the client hello: version 1, the session id, role 1, `caps`, then `extra`.
    asio::awaitable<error_code> sendHello(std::uint32_t caps, std::vector<std::uint8_t> extra);
    /// `openRecords`, `sendHello` and a check that the answer is a server hello.
    asio::awaitable<error_code> handshake(std::uint32_t caps = 0,
                                          std::vector<std::uint8_t> extra = {});

    /// Sends one frame as one record. Safe to call from two tasks at once.
    asio::awaitable<error_code> sendFrame(std::uint64_t id, proto::FrameType type,
                                          std::vector<std::uint8_t> payload);
    /// Sends `plaintext` as one record, as it is.
    asio::awaitable<error_code> sendRecord(std::vector<std::uint8_t> plaintext);
    /// Reads one record and returns all of its frames.
    asio::awaitable<result<std::vector<OwnedFrame>>> readRecord();
    /// Returns the next frame, reading records as needed.
    asio::awaitable<result<OwnedFrame>> readFrame();

    asiox::TcpStream& up() { return *up_; }
    asiox::TcpStream& down() { return *down_; }
    const SessionID& sessionID() const { return sid_; }
    const secureconn::Salt& upSalt() const { return writer_->GetSalt(); }
    const secureconn::Salt& downSalt() const { return reader_->GetSalt(); }
    /// Most frames seen in one received record.
    std::size_t maxFramesPerRecord() const { return maxFramesPerRecord_; }

private:
    TestClient(std::unique_ptr<asiox::TcpStream> up, std::unique_ptr<asiox::TcpStream> down,
               std::vector<std::uint8_t> psk, SessionID sid);

    std::unique_ptr<asiox::TcpStream> up_;
    std::unique_ptr<asiox::TcpStream> down_;
    std::vector<std::uint8_t> psk_;
    SessionID sid_;
    std::optional<secureconn::Writer> writer_;
    std::optional<secureconn::Reader> reader_;
    std::deque<OwnedFrame> pending_;
    std::size_t maxFramesPerRecord_ = 0;
    bool writing_ = false;
    asiox::Notifier writeDone_;
};

/// The 22-byte client hello payload plus `extra`.
std::vector<std::uint8_t> HelloPayload(const SessionID& sid, std::uint8_t role, std::uint32_t caps,
                                       std::span<const std::uint8_t> extra = {});
/// One encoded frame.
std::vector<std::uint8_t> EncodeFrame(std::uint64_t id, proto::FrameType type,
                                      std::span<const std::uint8_t> payload);

}  // namespace vantu::testserver::testing
