#include "asiox/heap.hpp"

#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

#include <malloc.h>

namespace vantu::asiox {

namespace {
// Blocks below this come from the heap; a segment answer is at most 300 KiB.
constexpr int mmapThreshold = 1 << 20;
// Free memory at the top of the heap is returned only beyond this.
constexpr int trimThreshold = 4 << 20;

using boost::asio::detail::thread_info_base;

// Takes every block the thread keeps for `Purpose` and frees it. A request for one unit fits
// in any kept block, so each request takes one; when none is kept it makes a small block of
// its own, which goes at once as well.
template <class Purpose>
void dropKept(thread_info_base* thread) {
    for (int i = 0; i < Purpose::cache_size; ++i) {
        boost::asio::aligned_delete(thread_info_base::allocate(Purpose(), thread, 1));
    }
}

}  // namespace

void keepFreedMemory() {
    mallopt(M_MMAP_THRESHOLD, mmapThreshold);
    mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

void dropRecycledBlocks() {
    thread_info_base* thread = boost::asio::detail::thread_context::top_of_thread_call_stack();
    if (thread == nullptr) {
        return;
    }
    dropKept<thread_info_base::awaitable_frame_tag>(thread);
    // Handlers of waiting operations (socket and timer waits) come from the default cache.
    dropKept<thread_info_base::default_tag>(thread);
}

void returnFreedMemory() {
    malloc_trim(0);
}

}  // namespace vantu::asiox
