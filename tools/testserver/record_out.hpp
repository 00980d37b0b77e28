#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "secureconn/secureconn.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantu::testserver {

/// The down leg's record writer: seals each plaintext as one record, and can spoil one
/// chosen record on the way out.
///
/// Records are sealed into an output buffer with `add` and go out with `flush`, all pending
/// records in one write; `write` is `add` and `flush` of one record. A record once sealed has
/// used its nonce, so the caller flushes what it added (or closes the leg).
class RecordOut {
public:
    /// `corrupt`: index of the record whose sealed payload gets one byte flipped.
    RecordOut(asiox::ByteStream& leg, secureconn::Writer writer,
              std::optional<std::uint64_t> corrupt);

    /// Seals `plaintext` as the next record and writes it, with anything added before it.
    asio::awaitable<error_code> write(std::span<const std::uint8_t> plaintext);

    /// Seals the concatenation of `pieces` (1 to 65535 bytes) as the next record and appends
    /// it to the output buffer; nothing is written yet. A refused plaintext appends nothing.
    error_code add(std::span<const std::span<const std::uint8_t>> pieces);
    /// Writes every record added since the last flush in one write.
    asio::awaitable<error_code> flush();
    /// Writes as much of the added records as the leg takes at once, without waiting
    /// (`ByteStream::tryWriteUnits`); the rest goes out with the next `flush`. A leg that
    /// cannot write this way takes nothing.
    error_code tryFlush();
    /// Bytes of sealed records waiting for `flush`.
    std::size_t pending() const { return used_ - sent_; }

    const secureconn::Salt& salt() const { return writer_.GetSalt(); }
    std::uint64_t records() const { return records_; }

private:
    asiox::ByteStream* leg_;
    secureconn::Writer writer_;
    std::optional<std::uint64_t> corrupt_;
    std::uint64_t records_ = 0;
    /// Sealed records; only the first `used_` bytes are meaningful. Grown, never shrunk.
    std::vector<std::uint8_t> buf_;
    std::size_t used_ = 0;
    /// Bytes at the front of `buf_` already written by `tryFlush`.
    std::size_t sent_ = 0;
};

}  // namespace vantu::testserver
