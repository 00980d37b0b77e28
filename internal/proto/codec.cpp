/*
 * Writes and reads the frame layout: a variable-length stream id, a type byte, a flags byte, a
 * 16-bit big-endian payload length and the payload. Encoding builds the header in a small buffer
 * before touching the output vector; parsing checks each size before reading past it. Failures
 * come back as error values, except that `AppendVarint` throws.
 */
#include "proto/codec.hpp"

#include "textx/big_endian.hpp"

#include <stdexcept>

namespace vantu::proto {

std::size_t EncodeVarint(std::uint8_t* out, std::uint64_t v) noexcept {
    const std::size_t n = VarintLen(v);
    // The two top bits of the first byte carry log2 of the length.
    const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
    textx::storeBE(out, v, n);
    // Works only while the top two bits are clear, so callers check `v` against `MaxVarint` first.
    // With two bytes, 300 is 01 2c and becomes 41 2c.
    out[0] |= prefix;
    return n;
}

void AppendVarint(std::vector<std::uint8_t>& b, std::uint64_t v) {
    if (v > MaxVarint) {
        throw std::invalid_argument("proto: varint value out of range");
    }
    std::uint8_t tmp[MaxVarintLen];
    const std::size_t n = EncodeVarint(tmp, v);
    b.insert(b.end(), tmp, tmp + n);
}

result<Varint> ReadVarint(std::span<const std::uint8_t> b) noexcept {
    if (b.empty()) {
        return Error::ErrVarint;
    }
    // Reverses the prefix: 0x41 >> 6 is 1, so two bytes are read, and masking 0x412c leaves
    // 0x012c, or 300.
    const std::size_t n = std::size_t{1} << (b[0] >> 6);
    if (b.size() < n) {
        return Error::ErrVarint;
    }
    // Big-endian, without the two length bits at the top of the first byte.
    const std::uint64_t v = textx::loadBE(b.data(), n) & ~(std::uint64_t{0xC0} << (8 * (n - 1)));
    return Varint{v, n};
}

std::size_t Frame::EncodedLen() const noexcept {
    return VarintLen(StreamID) + 4 + Payload.size();
}

error_code Frame::Append(std::vector<std::uint8_t>& b) const {
    std::uint8_t header[MaxFrameHeaderLen];
    auto n = EncodeFrameHeader(header, StreamID, Type, Flags, Payload.size());
    if (!n) {
        return n.error();
    }
    // Reached only with a valid header, so `b` is unchanged when an error is returned.
    b.reserve(b.size() + *n + Payload.size());
    b.insert(b.end(), header, header + *n);
    b.insert(b.end(), Payload.begin(), Payload.end());
    return {};
}

result<std::size_t> EncodeFrameHeader(std::uint8_t* out, std::uint64_t streamID, FrameType type,
                                      std::uint8_t flags, std::size_t payloadLen) noexcept {
    // Both limits are checked before the first write, so `out` is untouched on error.
    if (payloadLen > MaxFramePayload) {
        return Error::ErrFrameLen;
    }
    if (streamID > MaxVarint) {
        return Error::ErrVarint;
    }
    std::size_t n = EncodeVarint(out, streamID);
    out[n++] = type;
    out[n++] = flags;
    textx::storeBE16(out + n, static_cast<std::uint16_t>(payloadLen));
    return n + 2;
}

result<ParsedFrame> ParseFrame(std::span<const std::uint8_t> b) noexcept {
    auto id = ReadVarint(b);
    if (!id) {
        return id.error();
    }
    auto p = b.subspan(id->len);
    if (p.size() < 4) {
        return Error::ErrShortBuffer;
    }
    const std::size_t len = textx::loadBE16(&p[2]);
    // Tested before the payload's presence, so an oversized length is refused at once and not
    // reported as a short buffer.
    if (len > MaxFramePayload) {
        return Error::ErrFrameLen;
    }
    p = p.subspan(4);
    if (p.size() < len) {
        return Error::ErrShortBuffer;
    }
    // `p` is already past the header, so type and flags are read from `b`. The type is cast
    // without checking that it is a known one.
    Frame f{id->value, static_cast<FrameType>(b[id->len]), b[id->len + 1], p.first(len)};
    return ParsedFrame{f, p.subspan(len)};
}

}  // namespace vantu::proto
