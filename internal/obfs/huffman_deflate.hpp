#pragma once

#include "asiox/byte_stream.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantu::obfs {

/// Raw deflate (RFC 1951) that codes every byte as a literal: no string matching, so each
/// write can be coded on its own and the coder keeps no history between writes.
///
/// The input of one call is cut into blocks of at most `blockLimit` bytes. Each block becomes
/// whichever of a stored block, a block with the fixed code and a block with its own
/// (dynamic) code is shortest, judged from the block's byte histogram the way zlib's
/// Huffman-only mode judges it: the fixed code wins ties with the dynamic one, and a stored
/// block is taken when it is no longer than the shorter coded block. A call ends with a sync
/// flush (an empty stored block), so the output is byte-aligned and everything written can be
/// inflated at once.
///
/// Thread safety: none; one writer.
class HuffmanDeflater {
public:
    /// Literals per block, as in zlib's Huffman-only deflate at its default memory level.
    static constexpr std::size_t blockLimit = 16383;

    /// Most bytes that one call can add for `n` input bytes.
    static std::size_t bound(std::size_t n);

    /// Codes `in` and a sync flush into `out`, which must hold `bound(in.size())` bytes;
    /// returns the number of bytes written.
    std::size_t compress(const asiox::ConstBuffers& in, std::uint8_t* out);

private:
    std::array<std::uint8_t, blockLimit> gather_{};  // a block that spans two input buffers
};

}  // namespace vantu::obfs
