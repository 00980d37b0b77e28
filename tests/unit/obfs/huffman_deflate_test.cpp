#include "obfs/huffman_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vantu::obfs {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Words over a small alphabet with spaces and newlines: skewed byte counts, as in text.
Bytes textLike(std::size_t n, std::uint32_t seed) {
    static const char letters[] = "etaoinshrdlucmfwypvbgkjqxz     \n,.ETAOIN0123456789";
    std::mt19937 rng(seed);
    std::geometric_distribution<int> pick(0.12);
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(letters[pick(rng) % (sizeof letters - 1)]);
    }
    return b;
}

// Byte counts 1, 2, 3, 5, 8 ... 6765 (10944 bytes, repeated up to `n`): with the end-of-block
// symbol an unlimited Huffman code for them is 18 bits deep, deeper than deflate allows.
Bytes fibonacci(std::size_t n) {
    Bytes pattern;
    std::uint64_t f0 = 1;
    std::uint64_t f1 = 2;
    for (int sym = 0; sym < 18; ++sym) {
        pattern.insert(pattern.end(), f0, static_cast<std::uint8_t>(sym * 13));
        const std::uint64_t next = f0 + f1;
        f0 = f1;
        f1 = next;
    }
    std::mt19937 rng(7);
    std::shuffle(pattern.begin(), pattern.end(), rng);
    Bytes b;
    while (b.size() < n) {
        b.insert(
            b.end(), pattern.begin(),
            pattern.begin() + static_cast<std::ptrdiff_t>(std::min(pattern.size(), n - b.size())));
    }
    return b;
}

// Inflates raw deflate with zlib, expecting every byte to be consumed.
Bytes inflateRaw(const Bytes& in, std::size_t expect) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(expect + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(rc == Z_OK || (rc == Z_BUF_ERROR && in.empty())) << rc;
    EXPECT_EQ(z.avail_in, 0u) << "all input is valid deflate data";
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// zlib's own Huffman-only deflate of the same input with a sync flush.
Bytes zlibHuffman(const Bytes& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

Bytes deflateOurs(const asiox::ConstBuffers& in) {
    HuffmanDeflater d;
    Bytes out(HuffmanDeflater::bound(in.size()));
    out.resize(d.compress(in, out.data()));
    return out;
}

TEST(HuffmanDeflater, ZlibInflatesEveryKindOfInput) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const std::size_t block = HuffmanDeflater::blockLimit;
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"one zero byte", {0x00}},
        {"two distinct bytes", {0x00, 0xff}},
        {"one value repeated", Bytes(5000, 0x61)},
        {"every byte value once",
         [] {
             Bytes b(256);
             for (int i = 0; i < 256; ++i) {
                 b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
             }
             return b;
         }()},
        {"random, block minus one", randomBytes(block - 1, 1)},
        {"random, one block", randomBytes(block, 2)},
        {"random, block plus one", randomBytes(block + 1, 3)},
        {"random, one record", randomBytes(16384 + 34, 4)},
        {"random, large", randomBytes(300000, 5)},
        {"text, small", textLike(100, 6)},
        {"text, one block", textLike(block, 7)},
        {"text, block plus one", textLike(block + 1, 8)},
        {"text, large", textLike(200000, 9)},
        {"fibonacci counts", fibonacci(10944)},
        {"fibonacci counts, several blocks", fibonacci(3 * block + 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ours = deflateOurs(asiox::ConstBuffers::of(asio::buffer(c.data)));
        EXPECT_LE(ours.size(), HuffmanDeflater::bound(c.data.size()));
        EXPECT_TRUE(inflateRaw(ours, c.data.size()) == c.data);
        // Literals only, no string matching: every byte costs at least one bit, however
        // repetitive the input.
        EXPECT_GE(ours.size(), c.data.size() / 8);
        // The output ends with the sync-flush marker, so the peer can inflate it all now.
        ASSERT_GE(ours.size(), 4u);
        EXPECT_TRUE(Bytes(ours.end() - 4, ours.end()) == Bytes({0x00, 0x00, 0xff, 0xff}));
        // The same block choice as zlib: never longer than its Huffman-only output beyond the
        // bits its own tree construction may save.
        const Bytes theirs = zlibHuffman(c.data);
        EXPECT_LE(ours.size(), theirs.size() + theirs.size() / 100 + 8)
            << "ours " << ours.size() << " zlib " << theirs.size();
    }
}

// Bytes that do not compress (tunnelled TLS records) leave as stored blocks, exactly as
// zlib sends them.
TEST(HuffmanDeflater, IncompressibleBytesAreStoredAsZlibStoresThem) {
    for (const std::size_t n : {std::size_t{1000}, HuffmanDeflater::blockLimit,
                                std::size_t{16384 + 34}, std::size_t{100000}}) {
        SCOPED_TRACE(n);
        const Bytes data = randomBytes(n, static_cast<std::uint32_t>(n));
        EXPECT_TRUE(deflateOurs(asiox::ConstBuffers::of(asio::buffer(data))) == zlibHuffman(data));
    }
}

// One write given as several buffers codes as the joined bytes, with blocks that span the
// buffers.
TEST(HuffmanDeflater, GatheredBuffersCodeAsOneInput) {
    const Bytes text = textLike(3 * HuffmanDeflater::blockLimit + 100, 11);
    const Bytes rnd = randomBytes(HuffmanDeflater::blockLimit + 5, 12);
    Bytes joined;
    const std::size_t cuts[] = {0, 1, 17, HuffmanDeflater::blockLimit - 3, text.size() - 50};
    asiox::ConstBuffers in;
    std::size_t prev = 0;
    for (std::size_t i = 1; i < std::size(cuts); ++i) {
        in.items[in.count++] = asio::buffer(text.data() + prev, cuts[i] - prev);
        prev = cuts[i];
    }
    in.items[in.count++] = asio::buffer(text.data() + prev, text.size() - prev);
    in.items[in.count++] = asio::const_buffer();
    in.items[in.count++] = asio::buffer(rnd);
    joined.insert(joined.end(), text.begin(), text.end());
    joined.insert(joined.end(), rnd.begin(), rnd.end());

    const Bytes gathered = deflateOurs(in);
    EXPECT_TRUE(gathered == deflateOurs(asiox::ConstBuffers::of(asio::buffer(joined))));
    EXPECT_TRUE(inflateRaw(gathered, joined.size()) == joined);
}

// Writes follow each other on one stream; each one's output inflates on its own once the
// earlier ones have been inflated.
TEST(HuffmanDeflater, SuccessiveWritesFormOneStream) {
    HuffmanDeflater d;
    Bytes stream;
    Bytes all;
    for (std::uint32_t i = 0; i < 12; ++i) {
        const Bytes piece = i % 2 == 0 ? textLike(i * 3000 + 1, i) : randomBytes(i * 2000, i);
        Bytes out(HuffmanDeflater::bound(piece.size()));
        out.resize(d.compress(asiox::ConstBuffers::of(asio::buffer(piece)), out.data()));
        stream.insert(stream.end(), out.begin(), out.end());
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(inflateRaw(stream, all.size()) == all);
}

}  // namespace
}  // namespace vantu::obfs
