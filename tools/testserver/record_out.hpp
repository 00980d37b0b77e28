#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "secureconn/secureconn.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantu::testserver {

/// The down leg's record writer: seals each plaintext as one record and writes it in one
/// write, like `secureconn::Writer`, and can spoil one chosen record on the way out.
class RecordOut {
public:
    /// `corrupt`: index of the record whose sealed payload gets one byte flipped.
    RecordOut(asiox::ByteStream& leg, secureconn::Writer writer,
              std::optional<std::uint64_t> corrupt);

    asio::awaitable<error_code> write(std::span<const std::uint8_t> plaintext);

    const secureconn::Salt& salt() const { return writer_.GetSalt(); }
    std::uint64_t records() const { return records_; }

private:
    asiox::ByteStream* leg_;
    secureconn::Writer writer_;
    std::optional<std::uint64_t> corrupt_;
    std::uint64_t records_ = 0;
    std::vector<std::uint8_t> buf_;
};

}  // namespace vantu::testserver
