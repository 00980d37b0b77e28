/*
 * Drives a coroutine to its end on a private event loop and carries its exception out to the
 * caller.
 */
#include "support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>

namespace vantu::testing {

void runCoro(const std::function<asio::awaitable<void>()>& start, std::chrono::milliseconds limit) {
    asio::io_context io(1);
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(io, start(), [&](std::exception_ptr e) {
        finished = true;
        failure = e;
    });
    // Returns before the limit only when no work is left, so operations the coroutine leaves
    // pending prolong the call.
    io.run_for(limit);
    if (!finished) {
        ADD_FAILURE() << "coroutine still running after " << limit.count() << " ms";
        return;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vantu::testing
