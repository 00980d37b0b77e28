#pragma once

#include "proto/proto.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vantu::mux {

/// Buffers for frame payloads of full size (`proto::MaxFramePayload`), recycled per event-loop
/// thread. Bulk data moves in bursts of up to a window's worth of full frames, received into a
/// stream's inbox or queued for the writer; without recycling, every burst that is freed at
/// once lets the allocator hand memory back to the system and fault it in again for the next.
class PayloadPool {
public:
    /// A buffer holding a copy of `data`; from the pool when one is free.
    static std::vector<std::uint8_t> copyOf(std::span<const std::uint8_t> data);
    /// An empty buffer with room for a full payload.
    static std::vector<std::uint8_t> empty();
    /// Keeps `b` for reuse if it is a full-size buffer and the pool has room; frees it otherwise.
    static void recycle(std::vector<std::uint8_t>&& b);

    /// Buffers kept at most per thread: 2 MiB, a window and a queue's worth.
    static constexpr std::size_t maxKept = 128;
};

}  // namespace vantu::mux
