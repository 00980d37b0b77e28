// Record layer against raw AES-256-GCM on the same 16 KiB buffers: sealing a record costs one
// AEAD call for the 2-byte length and one for the payload, so it should stay within a few per
// cent of a single raw AEAD call over the payload.
#include "secureconn/aead.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using namespace vantu::secureconn;
using Bytes = std::vector<std::uint8_t>;

// Sealer and opener have to be created from the same key, salt and role, or the records do not
// open. Fixed values keep the runs alike.
const Bytes psk(32, 7);
const Salt salt = [] {
    Salt s{};
    s.fill(3);
    return s;
}();

void BM_Seal(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Created once, outside the loop, so key setup is not timed; the records of all iterations
    // follow one another in a single sequence.
    auto sealer = Sealer::create(psk, salt, vantu::proto::RoleUp).value();
    const Bytes plain(size, 0x42);
    Bytes out(size + RecordOverhead);
    const std::span<const std::uint8_t> piece(plain);
    for (auto _ : state) {
        // The sealer takes a list of pieces; here it is a list of one, the whole payload. The
        // output is overwritten by each record.
        auto n = sealer.seal(std::span(&piece, 1), out.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Open(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Seal a long run of records up front so that each iteration opens a fresh one.
    constexpr std::size_t records = 4096;
    auto sealer = Sealer::create(psk, salt, vantu::proto::RoleUp).value();
    const Bytes plain(size, 0x42);
    const std::span<const std::uint8_t> piece(plain);
    // At 16 KiB per payload this run takes a little over 64 MiB. It is sealed before the timed
    // loop, in the order in which it will be opened.
    std::vector<Bytes> sealed(records, Bytes(size + RecordOverhead));
    for (auto& r : sealed) {
        (void)sealer.seal(std::span(&piece, 1), r.data());
    }
    std::size_t i = 0;
    auto opener = Opener::create(psk, salt, vantu::proto::RoleUp).value();
    Bytes work(size + RecordOverhead);
    for (auto _ : state) {
        // After record 4095 the run starts again at record 0, which was the sealer's first and so
        // needs an opener that is at its first too. The timer is paused while that opener is made.
        if (i == records) {
            state.PauseTiming();
            opener = Opener::create(psk, salt, vantu::proto::RoleUp).value();
            i = 0;
            state.ResumeTiming();
        }
        // Opening works on a mutable buffer, so a copy is used and the sealed run stays intact for
        // the next round. The sizes match, so the assignment reuses the storage; the copy itself
        // is timed.
        work = sealed[i++];
        // The header comes first, then the rest of the record, in the order a reader receives
        // them.
        auto len =
            opener.openHeader(std::span<const std::uint8_t, HeaderLen>(work.data(), HeaderLen));
        auto ec = opener.openPayload(std::span(work).subspan(HeaderLen));
        benchmark::DoNotOptimize(len);
        benchmark::DoNotOptimize(ec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The baseline: one EVP AES-256-GCM encryption per buffer with a fresh nonce, as any record
// layer must do at the least.
void BM_RawSeal(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once here. The call in the loop passes null for both, which keeps
    // them and changes only the nonce, so key expansion is not timed.
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    const Bytes plain(size, 0x42);
    Bytes out(size + 16);
    std::uint64_t n = 0;
    for (auto _ : state) {
        // GCM must not see a nonce twice under one key. The counter starts at 1 and fills the
        // first 8 of the 12 bytes; the last 4 stay zero.
        ++n;
        std::memcpy(nonce.data(), &n, sizeof n);
        int len = 0;
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
        EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        // The tag exists only after the final call, which adds no bytes of its own in GCM. It goes
        // right behind the ciphertext: for 1024 bytes, at offsets 1024 to 1039.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + size);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_RawOpen(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::array<std::uint8_t, 32> key{};
    const std::array<std::uint8_t, 12> nonce{};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const Bytes plain(size, 0x42);
    Bytes sealed(size + 16);
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + size);
    // The context that sealed the sample is turned to decryption; the nonce is left for the loop
    // to set.
    EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    Bytes work(size + 16);
    for (auto _ : state) {
        // Decryption is in place and would destroy the sample. BM_Open copies its record as well,
        // so both timings include a copy.
        work = sealed;
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
        // The expected tag has to be set before the final call, which compares it with the
        // computed one and returns 1 on a match.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, work.data() + size);
        EVP_DecryptUpdate(ctx, work.data(), &len, work.data(), static_cast<int>(size));
        const int ok = EVP_DecryptFinal_ex(ctx, work.data() + len, &len);
        benchmark::DoNotOptimize(ok);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

// The raw benchmarks share the sizes 1024 and 16384 with the record layer, so those are the rows
// to compare.
BENCHMARK(BM_Seal)->Arg(1024)->Arg(16384)->Arg(16396);
BENCHMARK(BM_RawSeal)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Open)->Arg(1024)->Arg(16384)->Arg(16396);
BENCHMARK(BM_RawOpen)->Arg(1024)->Arg(16384);
