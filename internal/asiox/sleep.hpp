#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"

namespace vantu::asiox {

/// Waits for `d`, or less when `ctx` ends first; returns the context's error then.
/// Cancellation: a cancelled sleep returns `operation_aborted`.
asio::awaitable<error_code> sleepFor(const Context& ctx, Clock::duration d);

/// Completion handler for tasks spawned at the top of a program or test: rethrows.
struct Rethrow {
    void operator()(std::exception_ptr e) const {
        if (e) {
            std::rethrow_exception(e);
        }
    }
};

}  // namespace vantu::asiox
