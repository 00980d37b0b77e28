/*
 * Hands out payload buffers from a free list that belongs to the calling thread, so no lock is
 * needed; `recycle` puts buffers on the list, and `empty` and `copyOf` take them off again.
 */
#include "mux/payload_pool.hpp"

namespace vantu::mux {

namespace {

thread_local std::vector<std::vector<std::uint8_t>> freeBuffers;

}  // namespace

std::vector<std::uint8_t> PayloadPool::empty() {
    if (freeBuffers.empty()) {
        std::vector<std::uint8_t> b;
        b.reserve(proto::MaxFramePayload);
        return b;
    }
    std::vector<std::uint8_t> b = std::move(freeBuffers.back());
    freeBuffers.pop_back();
    b.clear();
    return b;
}

std::vector<std::uint8_t> PayloadPool::copyOf(std::span<const std::uint8_t> data) {
    if (data.size() < proto::MaxFramePayload && freeBuffers.empty()) {
        // Small payloads (interactive traffic) get a buffer of their own size.
        return std::vector<std::uint8_t>(data.begin(), data.end());
    }
    std::vector<std::uint8_t> b = empty();
    b.assign(data.begin(), data.end());
    return b;
}

void PayloadPool::recycle(std::vector<std::uint8_t>&& b) {
    // The capacity must match exactly: small copies made by `copyOf` are not kept, so a listed
    // buffer takes a full payload without growing.
    if (b.capacity() == proto::MaxFramePayload && freeBuffers.size() < maxKept) {
        freeBuffers.push_back(std::move(b));
    }
}

}  // namespace vantu::mux
