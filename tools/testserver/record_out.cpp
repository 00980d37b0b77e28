#include "testserver/record_out.hpp"

namespace vantu::testserver {

RecordOut::RecordOut(asiox::ByteStream& leg, secureconn::Writer writer,
                     std::optional<std::uint64_t> corrupt)
    : leg_(&leg), writer_(std::move(writer)), corrupt_(corrupt) {}

asio::awaitable<error_code> RecordOut::write(std::span<const std::uint8_t> plaintext) {
    const std::uint64_t index = records_++;
    if (!corrupt_ || *corrupt_ != index) {
        co_return co_await writer_.WriteRecord(plaintext);
    }
    buf_.resize(plaintext.size() + secureconn::RecordOverhead);
    const std::span<const std::uint8_t> pieces[] = {plaintext};
    auto sealed = writer_.sealer().seal(pieces, buf_.data());
    if (!sealed) {
        co_return sealed.error();
    }
    // The first payload byte: the length header still opens, the payload does not.
    buf_[secureconn::HeaderLen] ^= 0x01;
    auto [ec, n] = co_await asiox::writeAll(
        *leg_, asiox::ConstBuffers::of(asio::buffer(buf_.data(), *sealed)));
    co_return ec;
}

}  // namespace vantu::testserver
