#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "proto/proto.hpp"
#include "secureconn/aead.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantu::secureconn {

/// The sending end of one leg direction: a random salt in the clear, then sealed records,
/// each in a single write.
///
/// Thread safety: one task at a time (the handshake, then the pair's writer).
class Writer {
public:
    /// Draws a salt, derives the direction's key and writes the salt in one write.
    static asio::awaitable<boost::system::result<Writer>> NewWriter(
        asiox::ByteStream& w, std::span<const std::uint8_t> psk, proto::Role dir);

    /// Seals the concatenation of `pieces` (1 to 65535 bytes) as one record and writes it in
    /// one write. A refused plaintext writes nothing and leaves the nonce sequence as it was.
    asio::awaitable<error_code> WriteRecord(std::span<const std::span<const std::uint8_t>> pieces);
    asio::awaitable<error_code> WriteRecord(std::span<const std::uint8_t> payload);

    /// Seals the concatenation of `pieces` as one record behind the records already pending,
    /// without writing anything. `Flush` then puts every pending record on the wire in one
    /// gathered write whose units are the records (`ByteStream::writeUnits`), so a burst of
    /// records costs one call while a layer that frames its writes still frames each record
    /// on its own. A refused plaintext adds nothing and leaves the nonce sequence as it was.
    error_code Append(std::span<const std::span<const std::uint8_t>> pieces);
    /// Bytes sealed and not yet written.
    std::size_t Pending() const { return pending_ - sent_; }
    /// Writes the pending records. `whole`, when given, receives how many of them, in the
    /// order appended, went out whole (all of them unless the write failed).
    asio::awaitable<error_code> Flush(std::size_t* whole = nullptr);
    /// Writes as much of the pending records as the stream takes at once, without waiting
    /// (`ByteStream::tryWriteUnits`); the rest stays pending for the next `Flush`, which
    /// starts where this write stopped. `whole` receives how many records, in the order
    /// appended, went out whole. A stream that cannot write this way takes nothing.
    error_code TryFlush(std::size_t& whole);

    bool NeedsRekey() const { return sealer_.NeedsRekey(); }
    const Salt& GetSalt() const { return salt_; }
    Sealer& sealer() { return sealer_; }

private:
    Writer(asiox::ByteStream& w, Sealer s, const Salt& salt);

    asiox::ByteStream* w_;
    Sealer sealer_;
    Salt salt_;
    std::vector<std::uint8_t> out_;  // sealed records not yet written; grown on demand
    std::size_t pending_ = 0;        // where the sealed records end in `out_`
    std::size_t sent_ = 0;           // bytes at the front of `out_` already written
    std::vector<std::size_t> ends_;  // where each pending record ends in `out_`
    /// Fills `units_` with the pending records, the first from `sent_` on.
    void pendingUnits();
    std::vector<asio::const_buffer> units_;
};

/// The receiving end of one leg direction.
///
/// Records are read through an internal buffer, so several small records cost one read, and
/// opened in place: `ReadRecord` returns a view of the plaintext that stays valid until the
/// next call. After any error the reader is not used again: position and nonce counter may
/// no longer match the peer's.
///
/// Thread safety: one task at a time (the handshake, then the pair's reader).
class Reader {
public:
    /// Reads the peer's 32-byte salt and derives the direction's key. End of input before any
    /// salt byte is `eof`; part of a salt is "unexpected EOF".
    static asio::awaitable<boost::system::result<Reader>> NewReader(
        asiox::ByteStream& r, std::span<const std::uint8_t> psk, proto::Role dir);

    /// Reads and opens the next record. Read errors come back as they came.
    asio::awaitable<boost::system::result<std::span<const std::uint8_t>>> ReadRecord();

    const Salt& GetSalt() const { return salt_; }

private:
    Reader(asiox::ByteStream& r, Opener o, const Salt& salt, std::vector<std::uint8_t> buf,
           std::size_t start, std::size_t end);
    asio::awaitable<error_code> fill(std::size_t need);

    asiox::ByteStream* r_;
    Opener opener_;
    Salt salt_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;  // first unread byte
    std::size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace vantu::secureconn
