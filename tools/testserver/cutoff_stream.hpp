#pragma once

#include "asiox/layered_stream.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vantu::testserver {

/// A connection that closes itself after a given number of bytes in one direction: the fault
/// "the leg breaks in the middle of the record stream". Reads and writes are cut to the limit,
/// so exactly that many bytes pass.
class CutoffStream final : public asiox::LayeredStream<> {
public:
    CutoffStream(std::unique_ptr<asiox::ByteStream> inner, std::optional<std::uint64_t> readLimit,
                 std::optional<std::uint64_t> writeLimit);

    asio::awaitable<asiox::IoResult> readSome(asio::mutable_buffer b) override;
    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override;

private:
    std::optional<std::uint64_t> readLimit_;
    std::optional<std::uint64_t> writeLimit_;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace vantu::testserver
