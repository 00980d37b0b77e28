/*
 * Seals plaintext records into one growing buffer and hands them to a byte stream in batches. New
 * records are appended at used_, a partial write moves sent_ forward, and a flush sends the range
 * between the two. Both offsets go back to zero when that range has been handed over, so the next
 * record reuses the front of the buffer.
 */
#include "testserver/record_out.hpp"

#include "secureconn/errors.hpp"

#include <algorithm>

namespace vantu::testserver {

RecordOut::RecordOut(asiox::ByteStream& leg, secureconn::Writer writer,
                     std::optional<std::uint64_t> corrupt)
    : leg_(&leg), writer_(std::move(writer)), corrupt_(corrupt) {}

asio::awaitable<error_code> RecordOut::write(std::span<const std::uint8_t> plaintext) {
    const std::span<const std::uint8_t> pieces[] = {plaintext};
    if (auto ec = add(pieces)) {
        co_return ec;
    }
    co_return co_await flush();
}

error_code RecordOut::add(std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t n = 0;
    for (const auto& p : pieces) {
        n += p.size();
    }
    if (n > proto::MaxRecordPayload) {
        return secureconn::Error::ErrRecordTooLarge;
    }
    // Room is made before sealing because seal writes straight into buf_. With used_ at 100 and 50
    // plaintext bytes, the buffer must hold 150 bytes plus RecordOverhead.
    const std::size_t need = used_ + n + secureconn::RecordOverhead;
    if (buf_.size() < need) {
        // Doubling keeps the number of moves of the buffer small while it finds its size.
        buf_.resize(std::max(need, 2 * buf_.size()));
    }
    std::uint8_t* const at = buf_.data() + used_;
    auto sealed = writer_.sealer().seal(pieces, at);
    // used_ and records_ have not moved yet, so a failed seal leaves the pending records intact
    // and takes up no index.
    if (!sealed) {
        return sealed.error();
    }
    // Indexes start at 0, so a corrupt_ of 2 hits the third record.
    const std::uint64_t index = records_++;
    if (corrupt_ && *corrupt_ == index) {
        // The first payload byte: the length header still opens, the payload does not.
        at[secureconn::HeaderLen] ^= 0x01;
    }
    used_ += *sealed;
    return {};
}

asio::awaitable<error_code> RecordOut::flush() {
    if (pending() == 0) {
        co_return error_code{};
    }
    const std::size_t from = sent_;
    const std::size_t n = used_ - sent_;
    used_ = 0;
    sent_ = 0;
    auto [ec, written] = co_await asiox::writeAll(
        *leg_, asiox::ConstBuffers::of(asio::buffer(buf_.data() + from, n)));
    co_return ec;
}

error_code RecordOut::tryFlush() {
    if (pending() == 0) {
        return {};
    }
    const asio::const_buffer rest(buf_.data() + sent_, used_ - sent_);
    auto written = leg_->tryWriteUnits(std::span(&rest, 1));
    if (!written) {
        return {};
    }
    auto [ec, n] = *written;
    // If 30 of 100 pending bytes were taken, pending() is now 70 and the next write starts there.
    sent_ += n;
    if (sent_ == used_) {
        used_ = 0;
        sent_ = 0;
    }
    return ec;
}

}  // namespace vantu::testserver
