#pragma once

#include "proto/proto.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vantu::secureconn {

using boost::system::error_code;

/// Bytes a sealed record adds to its plaintext: the sealed 2-byte length (2 + 16) and the
/// payload's tag (16).
inline constexpr std::size_t TagLen = 16;
inline constexpr std::size_t HeaderLen = 2 + TagLen;
inline constexpr std::size_t RecordOverhead = HeaderLen + TagLen;
inline constexpr std::size_t MaxRecordLen = proto::MaxRecordPayload + RecordOverhead;

using Salt = std::array<std::uint8_t, proto::SaltLen>;

/// The fixed key-derivation text of a direction.
std::span<const std::uint8_t> HKDFInfo(proto::Role dir);

/// HKDF-SHA256 of the client key and a direction's salt: that direction's AES-256 key.
boost::system::result<std::array<std::uint8_t, proto::KeyLen>> derive(
    std::span<const std::uint8_t> psk, const Salt& salt, proto::Role dir);

/// The per-direction nonce source: counter n, little-endian in the first 8 nonce bytes.
class Counter {
public:
    explicit Counter(std::uint64_t start = 0) : n_(start) {}
    std::array<std::uint8_t, proto::NonceLen> next();
    std::uint64_t value() const { return n_; }

private:
    std::uint64_t n_;
};

/// AES-256-GCM with one cipher context per direction, reused for every record.
class Aead {
public:
    Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;
    ~Aead();

    error_code init(std::span<const std::uint8_t, proto::KeyLen> key);
    /// Encrypts the concatenation of `pieces` into `out` (same total size) and writes the tag.
    error_code seal(const std::array<std::uint8_t, proto::NonceLen>& nonce,
                    std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t* out,
                    std::uint8_t* tag);
    /// Decrypts `in` into `out` (which may be `in`) and checks `tag`.
    error_code open(const std::array<std::uint8_t, proto::NonceLen>& nonce,
                    std::span<const std::uint8_t> in, const std::uint8_t* tag, std::uint8_t* out);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

/// Seals records of one direction. Sans-io: the caller puts the bytes on the wire.
class Sealer {
public:
    static boost::system::result<Sealer> create(std::span<const std::uint8_t> psk, const Salt& salt,
                                                proto::Role dir);

    /// Seals one record whose plaintext is the concatenation of `pieces` (1 to 65535 bytes in
    /// all) into `out`, which must hold `RecordOverhead` + that many bytes; returns the record
    /// length. A refused plaintext leaves the counter where it was.
    boost::system::result<std::size_t> seal(std::span<const std::span<const std::uint8_t>> pieces,
                                            std::uint8_t* out);
    /// True once 2^32 counter values are used.
    bool NeedsRekey() const { return ctr_.value() >= proto::MaxRecordsPerConn; }
    std::uint64_t counterValue() const { return ctr_.value(); }

    /// Moves the counter on without sealing: lets tests reach the retirement threshold.
    void skipForTest(std::uint64_t values) { ctr_ = Counter(ctr_.value() + values); }

private:
    Aead aead_;
    Counter ctr_;
};

/// Opens records of one direction. Sans-io: the caller supplies the bytes.
class Opener {
public:
    static boost::system::result<Opener> create(std::span<const std::uint8_t> psk, const Salt& salt,
                                                proto::Role dir);

    /// Opens the 18-byte sealed length; returns the plaintext length (1 to 65535).
    boost::system::result<std::size_t> openHeader(std::span<const std::uint8_t, HeaderLen> in);
    /// Opens a sealed payload of `length` + 16 bytes in place; the plaintext is its first
    /// `length` bytes.
    error_code openPayload(std::span<std::uint8_t> sealed);

private:
    Aead aead_;
    Counter ctr_;
};

}  // namespace vantu::secureconn
