// Deflate and inflate as the gzip legs use them: one sync-flushed write per record of
// 16418 bytes (a full DATA frame sealed), Huffman-only, inflated in 64 KiB reads.
// Bytes per second count the uncompressed bytes.
#include "obfs/huffman_deflate.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <isa-l/igzip_lib.h>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t recordSize = 16418;
constexpr std::size_t records = 64;  // 1 MiB per iteration

// 0: random bytes (tunnelled TLS); 1: text-like bytes.
Bytes input(int kind) {
    // The seed is fixed, so every benchmark and every run works on the same bytes and the figures
    // can be compared.
    std::mt19937 rng(42);
    Bytes b(recordSize * records);
    if (kind == 0) {
        for (auto& x : b) {
            x = static_cast<std::uint8_t>(rng());
        }
    } else {
        static const char letters[] = "etaoinshrdlucmfwypvbgkjqxz     \n,.ETAOIN0123456789";
        // Low indexes are the likeliest: 'e' at index 0 is drawn about 12% of the time and 't' at
        // index 1 about 10.6%, a skew that Huffman codes can use. The distribution has no upper
        // end, hence the modulo: a draw of 53 wraps to index 3, 'o'. The 1 taken from sizeof keeps
        // the closing NUL out of the 50 characters.
        std::geometric_distribution<int> pick(0.12);
        for (auto& x : b) {
            x = static_cast<std::uint8_t>(letters[pick(rng) % (sizeof letters - 1)]);
        }
    }
    return b;
}

void BM_DeflateZlibHuffmanOnly(benchmark::State& state) {
    const Bytes in = input(static_cast<int>(state.range(0)));
    z_stream z{};
    // Negative window bits select raw deflate, without zlib header or checksum. The stream is set
    // up once and carries on over all iterations, so its setup is not timed.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY);
    // Twice the record leaves room for incompressible input, which grows slightly, and for the
    // flush marker.
    Bytes out(recordSize * 2);
    for (auto _ : state) {
        for (std::size_t r = 0; r < records; ++r) {
            z.next_in = const_cast<Bytef*>(in.data() + r * recordSize);
            z.avail_in = recordSize;
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            // A sync flush ends the output on a byte boundary, so that a receiver can decode the
            // whole record without waiting for the next one.
            deflate(&z, Z_SYNC_FLUSH);
            benchmark::DoNotOptimize(out.data());
        }
    }
    deflateEnd(&z);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DeflateZlibHuffmanOnly)->Arg(0)->Arg(1);

void BM_DeflateHuffmanDeflater(benchmark::State& state) {
    const Bytes in = input(static_cast<int>(state.range(0)));
    vantu::obfs::HuffmanDeflater d;
    Bytes out(vantu::obfs::HuffmanDeflater::bound(recordSize));
    for (auto _ : state) {
        for (std::size_t r = 0; r < records; ++r) {
            // The record is wrapped where it lies, not copied first, so the loop times the
            // compressor alone.
            const auto b = vantu::asiox::ConstBuffers::of(
                boost::asio::const_buffer(in.data() + r * recordSize, recordSize));
            benchmark::DoNotOptimize(d.compress(b, out.data()));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DeflateHuffmanDeflater)->Arg(0)->Arg(1);

// The whole input as the wire carries it: Huffman-only raw deflate, a flush per record.
Bytes compressed(const Bytes& in) {
    // One deflater makes the whole wire, in record order, because the inflate benchmarks read the
    // result as a single continuous stream.
    vantu::obfs::HuffmanDeflater d;
    Bytes wire;
    Bytes out(vantu::obfs::HuffmanDeflater::bound(recordSize));
    for (std::size_t r = 0; r < records; ++r) {
        const auto b = vantu::asiox::ConstBuffers::of(
            boost::asio::const_buffer(in.data() + r * recordSize, recordSize));
        const std::size_t n = d.compress(b, out.data());
        // The scratch buffer is sized for the worst case and reused, so only the n bytes just
        // written belong to the wire.
        wire.insert(wire.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return wire;
}

constexpr std::size_t readSize = 65536;

void BM_InflateZlib(benchmark::State& state) {
    const Bytes in = input(static_cast<int>(state.range(0)));
    const Bytes wire = compressed(in);
    Bytes out(readSize);
    for (auto _ : state) {
        // A new state per iteration, since each one decodes the wire from its first byte; setup
        // and teardown are therefore part of the measured time.
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(wire.data());
        z.avail_in = static_cast<uInt>(wire.size());
        std::size_t total = 0;
        // The loop ends when the input is used up and does not look for an end-of-stream result.
        // The 1050752 bytes come out as 16 full reads of 65536 and a last one of 2176.
        while (z.avail_in > 0) {
            z.next_out = out.data();
            z.avail_out = readSize;
            // Negative results include Z_BUF_ERROR, so a call that can make no progress throws
            // instead of looping for good.
            if (inflate(&z, Z_NO_FLUSH) < 0) {
                throw std::runtime_error("inflate failed");
            }
            total += readSize - z.avail_out;
        }
        inflateEnd(&z);
        if (total != in.size()) {
            throw std::runtime_error("short inflate");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_InflateZlib)->Arg(0)->Arg(1);

void BM_InflateIsal(benchmark::State& state) {
    const Bytes in = input(static_cast<int>(state.range(0)));
    const Bytes wire = compressed(in);
    Bytes out(readSize);
    // The state embeds its own buffers and tables, which makes it large for the stack. It is
    // allocated once and only reset per iteration.
    auto st = std::make_unique<inflate_state>();
    for (auto _ : state) {
        isal_inflate_init(st.get());
        st->next_in = const_cast<std::uint8_t*>(wire.data());
        st->avail_in = static_cast<std::uint32_t>(wire.size());
        std::size_t total = 0;
        for (;;) {
            st->next_out = out.data();
            st->avail_out = readSize;
            if (isal_inflate(st.get()) < 0) {
                throw std::runtime_error("inflate failed");
            }
            const std::size_t got = readSize - st->avail_out;
            total += got;
            // Used-up input is not enough to stop here: ISA-L may still hold decoded bytes that
            // did not fit the last read. Only a call that yields nothing with no input left ends
            // the loop.
            if (got == 0 && st->avail_in == 0) {
                break;
            }
        }
        if (total != in.size()) {
            throw std::runtime_error("short inflate");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_InflateIsal)->Arg(0)->Arg(1);

}  // namespace
