#include "asiox/heap.hpp"

#include "asiox/errors.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantu::asiox {
namespace {

// A coroutine whose frame holds `N` bytes across a wait, filled from `seed`; returns how many
// of them were still as written after the wait (and after letting go of kept blocks in it).
template <std::size_t N>
asio::awaitable<std::size_t> holdAcrossWait(std::uint8_t seed, bool dropInside) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(use_nothrow);
    if (dropInside) {
        dropRecycledBlocks();
    }
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    std::size_t intact = 0;
    for (std::size_t i = 0; i < N; ++i) {
        intact += bytes[i] == static_cast<std::uint8_t>(seed + i) ? 1 : 0;
    }
    co_return intact;
}

// Frames and operations of every size made after kept blocks were let go, into blocks freed
// just before, and the frames alive while it happens, keep their contents; the heap's free
// pages can go back at any moment in between.
asio::awaitable<void> framesAcrossDrops() {
    for (int round = 0; round < 20; ++round) {
        const auto seed = static_cast<std::uint8_t>(round);
        const bool inside = round % 2 == 0;
        // A large frame first (still small enough to be kept for reuse), so the small ones after
        // it would take its block.
        const std::size_t large = co_await holdAcrossWait<640>(seed, inside);
        EXPECT_EQ(large, 640U);
        dropRecycledBlocks();
        const std::size_t tiny = co_await holdAcrossWait<16>(seed, inside);
        EXPECT_EQ(tiny, 16U);
        const std::size_t middle = co_await holdAcrossWait<300>(seed, !inside);
        EXPECT_EQ(middle, 300U);
        dropRecycledBlocks();
        dropRecycledBlocks();
        const std::size_t again = co_await holdAcrossWait<400>(seed, inside);
        EXPECT_EQ(again, 400U);
        if (round % 5 == 0) {
            returnFreedMemory();
        }
    }
}

TEST(Heap, FramesAndOperationsStayIntactAcrossDroppedBlocks) {
    // Outside an event loop there is nothing to let go of.
    dropRecycledBlocks();
    vantu::testing::runCoro(framesAcrossDrops);
}

}  // namespace
}  // namespace vantu::asiox
