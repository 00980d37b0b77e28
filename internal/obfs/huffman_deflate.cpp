#include "obfs/huffman_deflate.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantu::obfs {
namespace {

constexpr unsigned maxCodeBits = 15;   // literal/length code
constexpr unsigned maxLengthBits = 7;  // code-length code
constexpr unsigned endOfBlock = 256;
constexpr unsigned litSymbols = 257;     // bytes and the end of block; no lengths are used
constexpr unsigned lengthSymbols = 19;   // code-length alphabet
constexpr unsigned repeatPrevious = 16;  // 3-6 copies of the previous length, 2 extra bits
constexpr unsigned repeatZero = 17;      // 3-10 zeros, 3 extra bits
constexpr unsigned repeatZeroLong = 18;  // 11-138 zeros, 7 extra bits

// Order in which the code-length code's lengths are sent.
constexpr std::array<std::uint8_t, lengthSymbols> lengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// Block headers: the last-block bit (never set: the stream goes on) and the type.
constexpr unsigned storedHeader = 0;
constexpr unsigned fixedHeader = 1 << 1;
constexpr unsigned dynamicHeader = 2 << 1;

// Little-endian bit packing, least significant bit first, as deflate sends bits.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* p) : start_(p), p_(p) {}

    void put(std::uint32_t bits, unsigned count) {
        acc_ |= std::uint64_t{bits} << used_;
        used_ += count;
        if (used_ >= 32) {
            for (int i = 0; i < 4; ++i) {
                p_[i] = static_cast<std::uint8_t>(acc_ >> (8 * i));
            }
            p_ += 4;
            acc_ >>= 32;
            used_ -= 32;
        }
    }

    // Pads with zero bits to the next byte boundary.
    void align() {
        while (used_ > 0) {
            *p_++ = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            used_ = used_ > 8 ? used_ - 8 : 0;
        }
    }

    // Whole bytes; only on a byte boundary.
    void bytes(const std::uint8_t* data, std::size_t n) {
        std::memcpy(p_, data, n);
        p_ += n;
    }

    std::size_t written() const { return static_cast<std::size_t>(p_ - start_); }

private:
    std::uint8_t* start_;
    std::uint8_t* p_;
    std::uint64_t acc_ = 0;
    unsigned used_ = 0;
};

// A prefix code: per symbol its length in bits and its bits in sending order.
template <std::size_t N>
struct Code {
    std::array<std::uint8_t, N> len{};
    std::array<std::uint16_t, N> bits{};
};

std::uint16_t reverseBits(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return static_cast<std::uint16_t>(r);
}

// The canonical codes for the lengths in `c.len`.
template <std::size_t N>
void assignCodes(Code<N>& c) {
    std::array<unsigned, maxCodeBits + 1> count{};
    for (const auto l : c.len) {
        ++count[l];
    }
    count[0] = 0;
    std::array<unsigned, maxCodeBits + 2> next{};
    unsigned code = 0;
    for (unsigned bits = 1; bits <= maxCodeBits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (std::size_t s = 0; s < N; ++s) {
        if (c.len[s] != 0) {
            c.bits[s] = reverseBits(next[c.len[s]]++, c.len[s]);
        }
    }
}

// Sorts `syms[0, n)`, which come in increasing order, by frequency (below 2^16), keeping
// equal frequencies in symbol order: two counting passes of a byte each, far cheaper than a
// comparison sort for a few hundred symbols.
template <std::size_t N>
void sortByFrequency(const std::array<std::uint32_t, N>& freq, std::uint16_t* syms, std::size_t n) {
    std::array<std::uint16_t, N> other{};
    std::uint16_t* from = syms;
    std::uint16_t* to = other.data();
    for (const unsigned shift : {0u, 8u}) {
        std::array<std::uint16_t, 257> start{};
        for (std::size_t i = 0; i < n; ++i) {
            ++start[((freq[from[i]] >> shift) & 0xFF) + 1];
        }
        for (std::size_t d = 1; d < start.size(); ++d) {
            start[d] = static_cast<std::uint16_t>(start[d] + start[d - 1]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            to[start[(freq[from[i]] >> shift) & 0xFF]++] = from[i];
        }
        std::swap(from, to);
    }
    // After an even number of passes the sorted symbols are back in `syms`.
}

// Huffman code lengths of at most `maxBits` for the symbols with a frequency. At least two
// symbols get a code, as a one-symbol code is not a complete prefix code.
template <std::size_t N>
void buildLengths(const std::array<std::uint32_t, N>& freqIn, unsigned maxBits, Code<N>& c) {
    static_assert(HuffmanDeflater::blockLimit < (1u << 16));
    c.len.fill(0);
    std::array<std::uint32_t, N> freq = freqIn;
    std::array<std::uint16_t, N> syms{};
    std::size_t n = 0;
    for (std::size_t s = 0; s < N; ++s) {
        if (freq[s] != 0) {
            syms[n++] = static_cast<std::uint16_t>(s);
        }
    }
    if (n < 2) {
        const std::size_t only = n == 1 ? syms[0] : 0;
        c.len[only] = 1;
        c.len[only == 0 ? 1 : 0] = 1;
        return;
    }
    // Leaves sorted by frequency, then internal nodes made in order of weight (two queues).
    std::array<std::uint64_t, 2 * N> weight{};
    std::array<std::uint16_t, 2 * N> parent{};
    std::array<std::uint8_t, 2 * N> depth{};
    for (int round = 0; round < 32; ++round) {
        if (round > 0) {
            // The sort keeps equal frequencies in the order it finds them: symbol order.
            n = 0;
            for (std::size_t s = 0; s < N; ++s) {
                if (freq[s] != 0) {
                    syms[n++] = static_cast<std::uint16_t>(s);
                }
            }
        }
        sortByFrequency(freq, syms.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            weight[i] = freq[syms[i]];
        }
        std::size_t leaf = 0;
        std::size_t inner = n;
        std::size_t made = n;
        const auto takeSmallest = [&]() {
            if (leaf < n && (inner == made || weight[leaf] <= weight[inner])) {
                return leaf++;
            }
            return inner++;
        };
        while (made < 2 * n - 1) {
            const std::size_t a = takeSmallest();
            const std::size_t b = takeSmallest();
            weight[made] = weight[a] + weight[b];
            parent[a] = static_cast<std::uint16_t>(made);
            parent[b] = static_cast<std::uint16_t>(made);
            ++made;
        }
        depth[made - 1] = 0;
        unsigned deepest = 0;
        for (std::size_t i = made - 1; i-- > 0;) {
            depth[i] = static_cast<std::uint8_t>(depth[parent[i]] + 1);
            deepest = std::max<unsigned>(deepest, depth[i]);
        }
        if (deepest <= maxBits) {
            for (std::size_t i = 0; i < n; ++i) {
                c.len[syms[i]] = depth[i];
            }
            return;
        }
        // Too deep: flatten the frequencies and build again. Each round halves the spread,
        // so with all frequencies at one the tree is balanced and shallow enough.
        for (std::size_t i = 0; i < n; ++i) {
            freq[syms[i]] = std::max<std::uint32_t>(1, freq[syms[i]] >> 1);
        }
    }
    // Not reached for alphabets this small; a balanced code is always valid.
    const unsigned flat = static_cast<unsigned>(std::bit_width(n - 1));
    for (std::size_t i = 0; i < n; ++i) {
        c.len[syms[i]] = static_cast<std::uint8_t>(flat);
    }
}

const Code<litSymbols>& fixedCode() {
    static const Code<litSymbols> code = [] {
        Code<litSymbols> c;
        for (unsigned s = 0; s < litSymbols; ++s) {
            c.len[s] = s < 144 ? 8 : s < 256 ? 9 : 7;
        }
        // The fixed code also has symbols 257-287; their lengths shape the canonical codes.
        Code<288> full;
        std::copy(c.len.begin(), c.len.end(), full.len.begin());
        for (unsigned s = litSymbols; s < 288; ++s) {
            full.len[s] = s < 280 ? 7 : 8;
        }
        assignCodes(full);
        std::copy_n(full.bits.begin(), litSymbols, c.bits.begin());
        return c;
    }();
    return code;
}

// One entry of the run-length coded lengths: a code-length symbol and its extra bits.
struct LengthItem {
    std::uint8_t sym;
    std::uint8_t extra;
};

constexpr unsigned extraBits(unsigned sym) {
    return sym == repeatPrevious ? 2 : sym == repeatZero ? 3 : sym == repeatZeroLong ? 7 : 0;
}

// Run-length codes `lens` onto `items` (at most one item per length).
std::size_t runLengths(const std::uint8_t* lens, std::size_t n, LengthItem* items) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t cur = lens[i];
        std::size_t run = 1;
        while (i + run < n && lens[i + run] == cur) {
            ++run;
        }
        i += run;
        if (cur == 0) {
            while (run >= 11) {
                const std::size_t r = std::min<std::size_t>(run, 138);
                items[k++] = {repeatZeroLong, static_cast<std::uint8_t>(r - 11)};
                run -= r;
            }
            if (run >= 3) {
                items[k++] = {repeatZero, static_cast<std::uint8_t>(run - 3)};
                run = 0;
            }
        } else {
            items[k++] = {cur, 0};
            --run;
            while (run >= 3) {
                const std::size_t r = std::min<std::size_t>(run, 6);
                items[k++] = {repeatPrevious, static_cast<std::uint8_t>(r - 3)};
                run -= r;
            }
        }
        for (; run > 0; --run) {
            items[k++] = {cur, 0};
        }
    }
    return k;
}

void putLiterals(std::span<const std::uint8_t> block, const Code<litSymbols>& c, BitWriter& w) {
    for (const std::uint8_t b : block) {
        w.put(c.bits[b], c.len[b]);
    }
    w.put(c.bits[endOfBlock], c.len[endOfBlock]);
}

void codeBlock(std::span<const std::uint8_t> block, BitWriter& w) {
    // Four histograms side by side keep successive equal bytes from waiting on each other.
    std::array<std::array<std::uint32_t, 256>, 4> parts{};
    std::size_t i = 0;
    for (; i + 4 <= block.size(); i += 4) {
        ++parts[0][block[i]];
        ++parts[1][block[i + 1]];
        ++parts[2][block[i + 2]];
        ++parts[3][block[i + 3]];
    }
    for (; i < block.size(); ++i) {
        ++parts[0][block[i]];
    }
    std::array<std::uint32_t, litSymbols> freq{};
    for (unsigned s = 0; s < 256; ++s) {
        freq[s] = parts[0][s] + parts[1][s] + parts[2][s] + parts[3][s];
    }
    freq[endOfBlock] = 1;

    Code<litSymbols> lit;
    buildLengths(freq, maxCodeBits, lit);
    // No lengths or distances are ever sent, yet the header describes a distance code:
    // two one-bit codes, the smallest complete one.
    const std::array<std::uint8_t, 2> dist = {1, 1};

    std::array<LengthItem, litSymbols + 2> items{};
    std::size_t nItems = runLengths(lit.len.data(), litSymbols, items.data());
    nItems += runLengths(dist.data(), dist.size(), items.data() + nItems);
    std::array<std::uint32_t, lengthSymbols> lengthFreq{};
    for (std::size_t k = 0; k < nItems; ++k) {
        ++lengthFreq[items[k].sym];
    }
    Code<lengthSymbols> lengths;
    buildLengths(lengthFreq, maxLengthBits, lengths);
    unsigned hclen = lengthSymbols;
    while (hclen > 4 && lengths.len[lengthOrder[hclen - 1]] == 0) {
        --hclen;
    }

    const Code<litSymbols>& fixed = fixedCode();
    std::uint64_t dynamicBits = 3 + 5 + 5 + 4 + 3 * std::uint64_t{hclen};
    for (std::size_t k = 0; k < nItems; ++k) {
        dynamicBits += lengths.len[items[k].sym] + extraBits(items[k].sym);
    }
    std::uint64_t fixedBits = 3;
    for (unsigned s = 0; s < litSymbols; ++s) {
        dynamicBits += std::uint64_t{freq[s]} * lit.len[s];
        fixedBits += std::uint64_t{freq[s]} * fixed.len[s];
    }
    // The choice zlib makes, in whole bytes: the fixed code unless the dynamic one is
    // strictly shorter, and a stored block when it is no longer than that.
    std::uint64_t codedBytes = (dynamicBits + 7) >> 3;
    const std::uint64_t fixedBytes = (fixedBits + 7) >> 3;
    if (fixedBytes <= codedBytes) {
        codedBytes = fixedBytes;
    }
    if (block.size() + 4 <= codedBytes) {
        w.put(storedHeader, 3);
        w.align();
        const auto len = static_cast<std::uint16_t>(block.size());
        const std::uint8_t head[4] = {
            static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>((~len) >> 8)};
        w.bytes(head, sizeof head);
        w.bytes(block.data(), block.size());
    } else if (fixedBytes == codedBytes) {
        w.put(fixedHeader, 3);
        putLiterals(block, fixed, w);
    } else {
        assignCodes(lit);
        assignCodes(lengths);
        w.put(dynamicHeader, 3);
        w.put(litSymbols - 257, 5);
        w.put(static_cast<std::uint32_t>(dist.size() - 1), 5);
        w.put(hclen - 4, 4);
        for (unsigned k = 0; k < hclen; ++k) {
            w.put(lengths.len[lengthOrder[k]], 3);
        }
        for (std::size_t k = 0; k < nItems; ++k) {
            const LengthItem it = items[k];
            w.put(lengths.bits[it.sym], lengths.len[it.sym]);
            if (const unsigned x = extraBits(it.sym); x != 0) {
                w.put(it.extra, x);
            }
        }
        putLiterals(block, lit, w);
    }
}

}  // namespace

std::size_t HuffmanDeflater::bound(std::size_t n) {
    // No block is longer than its stored form (5 bytes of header around the bytes), plus the
    // bits carried over from the block before, plus the flush marker.
    return n + (n / blockLimit + 1) * 6 + 16;
}

std::size_t HuffmanDeflater::compress(const asiox::ConstBuffers& in, std::uint8_t* out) {
    BitWriter w(out);
    std::size_t remaining = in.size();
    std::size_t item = 0;
    std::size_t offset = 0;
    while (remaining > 0) {
        while (offset == in.items[item].size()) {
            ++item;
            offset = 0;
        }
        const std::size_t want = std::min(blockLimit, remaining);
        const auto* data = static_cast<const std::uint8_t*>(in.items[item].data());
        std::span<const std::uint8_t> block;
        if (in.items[item].size() - offset >= want) {
            block = {data + offset, want};
            offset += want;
        } else {
            // The block spans buffers: gather it.
            std::size_t got = 0;
            while (got < want) {
                if (offset == in.items[item].size()) {
                    ++item;
                    offset = 0;
                    continue;
                }
                const auto* p = static_cast<const std::uint8_t*>(in.items[item].data());
                const std::size_t take = std::min(want - got, in.items[item].size() - offset);
                std::memcpy(gather_.data() + got, p + offset, take);
                got += take;
                offset += take;
            }
            block = {gather_.data(), want};
        }
        codeBlock(block, w);
        remaining -= want;
    }
    // Sync flush: an empty stored block ends the output on a byte boundary.
    w.put(storedHeader, 3);
    w.align();
    const std::uint8_t marker[4] = {0x00, 0x00, 0xFF, 0xFF};
    w.bytes(marker, sizeof marker);
    return w.written();
}

}  // namespace vantu::obfs
