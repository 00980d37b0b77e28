// Frame codec throughput: every 16 KiB of proxied data is one frame encoded by the writer and
// one frame parsed by the reader, so both must stay far below the cost of sealing a record.
#include "proto/codec.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace vantu::proto;

void BM_FrameAppend(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> buf;
    buf.reserve(MaxFrameHeaderLen + MaxFramePayload);
    const Frame f{1234, FrameDATA, 0, payload};
    for (auto _ : state) {
        buf.clear();
        const auto ec = f.Append(buf);
        benchmark::DoNotOptimize(ec);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameAppend)->Arg(0)->Arg(1024)->Arg(16384);

// The writer's path without a copy: the header goes straight in front of the payload.
void BM_EncodeFrameHeader(benchmark::State& state) {
    std::uint8_t header[MaxFrameHeaderLen];
    std::uint64_t id = 1;
    for (auto _ : state) {
        auto n = EncodeFrameHeader(header, id, FrameDATA, 0, MaxFramePayload);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(header);
        id = (id * 31 + 7) & 0xFFFFFFF;  // vary the id length a little
    }
}
BENCHMARK(BM_EncodeFrameHeader);

// A record of back-to-back frames, parsed the way the pair's reader does it.
void BM_ParseFrames(benchmark::State& state) {
    const auto payloadLen = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> payload(payloadLen, 0x5A);
    std::vector<std::uint8_t> record;
    const std::size_t frames =
        payloadLen == 0 ? 64 : std::max<std::size_t>(1, 65000 / (payloadLen + 12));
    for (std::size_t i = 0; i < frames; ++i) {
        (void)Frame{i + 1, FrameDATA, 0, payload}.Append(record);
    }
    for (auto _ : state) {
        std::span<const std::uint8_t> rest = record;
        std::size_t total = 0;
        while (!rest.empty()) {
            auto r = ParseFrame(rest);
            if (!r) {
                state.SkipWithError("parse failed");
                break;
            }
            total += r->frame.Payload.size();
            rest = r->rest;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_ParseFrames)->Arg(0)->Arg(1024)->Arg(16384);

}  // namespace
