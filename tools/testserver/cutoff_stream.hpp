#pragma once

#include "asiox/byte_stream.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vantu::testserver {

/// A connection that closes itself after a given number of bytes in one direction: the fault
/// "the leg breaks in the middle of the record stream". Reads and writes are cut to the limit,
/// so exactly that many bytes pass.
class CutoffStream final : public asiox::ByteStream {
public:
    CutoffStream(std::unique_ptr<asiox::ByteStream> inner, std::optional<std::uint64_t> readLimit,
                 std::optional<std::uint64_t> writeLimit);

    executor_type get_executor() override { return inner_->get_executor(); }
    void setReadDeadline(asiox::TimePoint t) override { inner_->setReadDeadline(t); }
    void setWriteDeadline(asiox::TimePoint t) override { inner_->setWriteDeadline(t); }
    error_code shutdownSend() override { return inner_->shutdownSend(); }
    error_code close() override { return inner_->close(); }

protected:
    void readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) override;
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override;

private:
    asio::awaitable<asiox::IoResult> read(asio::mutable_buffer b);
    asio::awaitable<asiox::IoResult> write(asiox::ConstBuffers b);

    std::unique_ptr<asiox::ByteStream> inner_;
    std::optional<std::uint64_t> readLimit_;
    std::optional<std::uint64_t> writeLimit_;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace vantu::testserver
