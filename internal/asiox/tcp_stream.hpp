#pragma once

#include "asiox/byte_stream.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <sys/uio.h>
#include <vector>

namespace vantu::asiox {

/// A TCP connection as a `ByteStream`.
class TcpStream final : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket);
    ~TcpStream() override;

    executor_type get_executor() override { return socket_.get_executor(); }
    error_code shutdownSend() override;
    error_code close() override;
    /// Resets the connection: the peer's next read fails instead of ending cleanly.
    error_code abort() override;
    std::optional<asio::ip::address> localAddress() const override;

    asio::ip::tcp::socket& socket() { return socket_; }
    /// Bytes that are there (or room in the socket buffer) need neither the event loop nor a
    /// task; only a read or write that has to wait goes through it.
    asio::awaitable<IoResult> readSome(asio::mutable_buffer b) override;
    asio::awaitable<IoResult> writeSome(ConstBuffers b) override;
    asio::awaitable<error_code> waitReadable() override;
    /// Hands the kernel up to `IOV_MAX` pieces per call, joining neighbours in memory.
    asio::awaitable<IoResult> writeUnits(std::span<const asio::const_buffer> units) override;
    std::optional<IoResult> tryWriteUnits(std::span<const asio::const_buffer> units) override;

protected:
    void readSomeImpl(asio::mutable_buffer b, IoHandler h) override;
    void writeSomeImpl(const ConstBuffers& b, IoHandler h) override;

private:
    /// Moves bytes at once when that needs no waiting; nothing means the caller must wait.
    std::optional<IoResult> tryRead(asio::mutable_buffer b);
    std::optional<IoResult> tryWrite(const ConstBuffers& b);
    /// The waits on the socket, without trying first.
    void waitRead(asio::mutable_buffer b, IoHandler h);
    void waitWrite(const ConstBuffers& b, IoHandler h);

    asio::ip::tcp::socket socket_;
    bool closed_ = false;
    // A read that filled its buffer suggests more is waiting, so the next read is tried at
    // once; after a short read the socket is most likely empty and the next read waits.
    bool lastReadFull_ = true;
    /// Fills `iov_` with `units` from byte `offset` of the first one on, joining neighbours in
    /// memory, at most `IOV_MAX` pieces.
    void gatherUnits(std::span<const asio::const_buffer> units, std::size_t offset);

    std::vector<iovec> iov_;  // pieces of the gathered write in progress
};

}  // namespace vantu::asiox
