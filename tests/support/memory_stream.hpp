#pragma once

#include "asiox/byte_stream.hpp"
#include "asiox/notifier.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantu::testing {

/// An in-memory connection for tests: reads come from bytes fed by the test, each write is
/// recorded as one unit. `failAt` makes the n-th operation (counting reads and writes from
/// 0) and every later one fail, to walk a failure through every step of a protocol.
class MemoryStream final : public asiox::ByteStream {
public:
    explicit MemoryStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    void feed(const std::vector<std::uint8_t>& bytes);
    void feed(const std::string& text);
    /// Ends the input once everything fed has been read.
    void feedEOF();

    /// Every write, one entry per write call.
    const std::vector<std::vector<std::uint8_t>>& writes() const { return writes_; }
    /// All written bytes joined.
    std::vector<std::uint8_t> written() const;

    /// Most bytes one read hands out, to cut the input at chosen places.
    std::size_t maxRead = SIZE_MAX;
    int failAt = -1;
    error_code failure = asio::error::connection_reset;
    bool closed() const { return closed_; }
    int operations() const { return ops_; }

    executor_type get_executor() override { return ex_; }
    error_code shutdownSend() override { return {}; }
    error_code close() override;

protected:
    void readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) override;
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override;

private:
    asio::awaitable<asiox::IoResult> read(asio::mutable_buffer b);
    bool failNow();

    asio::any_io_executor ex_;
    std::vector<std::uint8_t> input_;
    std::size_t readPos_ = 0;
    bool eof_ = false;
    bool closed_ = false;
    int ops_ = 0;
    asiox::Notifier changed_;
    std::vector<std::vector<std::uint8_t>> writes_;
};

}  // namespace vantu::testing
