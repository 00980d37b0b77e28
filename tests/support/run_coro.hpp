#pragma once

#include "asiox/asio.hpp"

#include <chrono>
#include <functional>

namespace vantu::testing {

/// Runs one coroutine on a fresh single-threaded event loop until it returns, rethrowing
/// what it throws. A coroutine still running after `limit` fails the test, so a hang never
/// blocks the run.
void runCoro(const std::function<asio::awaitable<void>()>& start,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vantu::testing
