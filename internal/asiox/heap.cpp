#include "asiox/heap.hpp"

#include <malloc.h>

namespace vantu::asiox {

namespace {
// Blocks below this come from the heap; a segment answer is at most 300 KiB.
constexpr int mmapThreshold = 1 << 20;
// Free memory at the top of the heap is returned only beyond this.
constexpr int trimThreshold = 4 << 20;
}  // namespace

void keepFreedMemory() {
    mallopt(M_MMAP_THRESHOLD, mmapThreshold);
    mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

}  // namespace vantu::asiox
