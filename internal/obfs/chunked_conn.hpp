#pragma once

#include "asiox/buffered_reader.hpp"
#include "asiox/layered_stream.hpp"
#include "asiox/notifier.hpp"
#include "obfs/chunked_decoder.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

namespace vantu::obfs {

/// How long closing a chunked leg waits to put the last-chunk marker on the wire.
inline constexpr std::chrono::milliseconds closeMarkerTimeout{250};

/// A leg body in chunked transfer coding over the raw connection.
///
/// Each write becomes exactly one chunk (size line, data, CR LF) in one gathered write to the
/// raw connection, and a write of nothing sends nothing (an empty chunk would end the body); reads
/// decode the chunked body that follows the response head, from the bytes the head reader already
/// buffered onwards. Deadlines and the local address are those of the raw connection.
///
/// `close()` ends the body with the last-chunk marker: in the background it waits for a write
/// in progress, writes "0" CR LF CR LF under a 250 ms write deadline (its result ignored) and
/// then closes the raw connection. Operations on this object fail at once after `close()`;
/// a read already waiting on the raw connection ends when the raw connection closes.
///
/// Thread safety: one reading and one writing task.
class ChunkedConn final : public asiox::LayeredStream<std::shared_ptr<asiox::ByteStream>> {
public:
    /// `reader` must read from `raw`.
    ChunkedConn(std::unique_ptr<asiox::ByteStream> raw, asiox::BufferedReader reader);
    ~ChunkedConn() override;

    asio::awaitable<asiox::IoResult> readSome(asio::mutable_buffer b) override;
    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override;
    /// One chunk per unit, all of them in one gathered write to the raw connection.
    asio::awaitable<asiox::IoResult> writeUnits(std::span<const asio::const_buffer> units) override;
    /// After `close()` the raw connection's deadlines belong to the background close.
    void setReadDeadline(asiox::TimePoint t) override;
    void setWriteDeadline(asiox::TimePoint t) override;
    error_code shutdownSend() override;
    error_code close() override;

private:
    // What the background close needs after this object is gone.
    struct Shared {
        std::shared_ptr<asiox::ByteStream> raw;  // the next layer
        bool writing = false;
        asiox::Notifier writeIdle;
    };

    asio::awaitable<asiox::IoResult> readChunked(asio::mutable_buffer b);
    asio::awaitable<asiox::IoResult> writeChunk(asiox::ConstBuffers b);
    /// Takes the framing out of `n` raw body bytes at `p`, moving the chunk data to the front;
    /// returns how much data there is.
    std::size_t unframe(std::uint8_t* p, std::size_t n);
    static asio::awaitable<void> finishClose(std::shared_ptr<Shared> s);

    std::shared_ptr<Shared> s_;
    asiox::BufferedReader reader_;
    ChunkedDecoder decoder_;
    bool closed_ = false;
    error_code readErr_;
    error_code writeErr_;
    std::array<char, 20> sizeLine_{};   // hexadecimal size and CR LF of the chunk being written
    std::vector<std::uint8_t> joined_;  // payload pieces that do not fit one gathered write
    std::vector<char> sizeLines_;       // framing between the units of `writeUnits`
    std::vector<asio::const_buffer> pieces_;
};

}  // namespace vantu::obfs
