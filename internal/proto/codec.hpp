#pragma once

#include "proto/errors.hpp"
#include "proto/proto.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantu::proto {

using boost::system::result;

/// Largest value a varint can hold (2^62 - 1).
inline constexpr std::uint64_t MaxVarint = (std::uint64_t{1} << 62) - 1;
/// Longest varint encoding.
inline constexpr std::size_t MaxVarintLen = 8;
/// Longest frame header: an 8-byte stream id, type, flags and the 2-byte payload length.
inline constexpr std::size_t MaxFrameHeaderLen = MaxVarintLen + 4;

/// Bytes of the shortest encoding of `v`: 1, 2, 4 or 8; 0 when `v` exceeds `MaxVarint`.
constexpr std::size_t VarintLen(std::uint64_t v) noexcept {
    if (v <= 63) {
        return 1;
    }
    if (v <= 16383) {
        return 2;
    }
    if (v <= 1073741823) {
        return 4;
    }
    return v <= MaxVarint ? 8 : 0;
}

/// Writes the shortest encoding of `v` to `out`, which has room for `VarintLen(v)` bytes,
/// and returns the number of bytes written. Precondition: `v <= MaxVarint`.
std::size_t EncodeVarint(std::uint8_t* out, std::uint64_t v) noexcept;

/// Appends the shortest encoding of `v` to `b`.
/// Throws std::invalid_argument when `v` exceeds `MaxVarint` (no id ever gets there).
void AppendVarint(std::vector<std::uint8_t>& b, std::uint64_t v);

/// A decoded varint and the number of bytes it took.
struct Varint {
    std::uint64_t value = 0;
    std::size_t len = 0;
};

/// Decodes a varint from the front of `b`. Any of the four lengths is accepted for any value.
/// An empty `b`, or one shorter than the length its first byte announces, gives `ErrVarint`.
result<Varint> ReadVarint(std::span<const std::uint8_t> b) noexcept;

/// One frame of a pair. A parsed frame's `Payload` refers into the parsed buffer: a receiver
/// that keeps the bytes beyond handling the frame copies them.
struct Frame {
    std::uint64_t StreamID = ControlStream;  ///< stream or association id
    FrameType Type = FrameType{};            ///< see `FrameType`
    std::uint8_t Flags = 0;                  ///< none defined; senders write 0
    std::span<const std::uint8_t> Payload;   ///< at most `MaxFramePayload` bytes

    /// Bytes of the encoded frame (header and payload).
    std::size_t EncodedLen() const noexcept;

    /// Appends the encoded frame to `b`. A payload over `MaxFramePayload` gives `ErrFrameLen`
    /// and a stream id over `MaxVarint` gives `ErrVarint`; in both cases nothing is appended.
    [[nodiscard]] error_code Append(std::vector<std::uint8_t>& b) const;
};

/// Writes the header of a frame whose `payloadLen` payload bytes follow it to `out`, which has
/// room for `MaxFrameHeaderLen` bytes, and returns the header length. This lets a writer put
/// the header straight in front of a payload it already holds. Errors as for `Frame::Append`;
/// nothing is written on error.
result<std::size_t> EncodeFrameHeader(std::uint8_t* out, std::uint64_t streamID, FrameType type,
                                      std::uint8_t flags, std::size_t payloadLen) noexcept;

/// A parsed frame and the bytes of the buffer after it.
struct ParsedFrame {
    Frame frame;
    std::span<const std::uint8_t> rest;
};

/// Parses one frame from the front of `b`. Checks, in this order: the stream id (`ErrVarint`),
/// four more header bytes (`ErrShortBuffer`), a length field of at most `MaxFramePayload`
/// (`ErrFrameLen`), and that many payload bytes (`ErrShortBuffer`). Several frames may follow
/// each other; the caller loops on `rest`. Allocates nothing.
result<ParsedFrame> ParseFrame(std::span<const std::uint8_t> b) noexcept;

}  // namespace vantu::proto
