#pragma once

#include "asiox/asio.hpp"
#include "asiox/notifier.hpp"

#include <cstddef>
#include <exception>
#include <memory>

namespace vantu::asiox {

/// Tracks tasks spawned on one executor so that their owner can cancel them all and wait
/// until every one has returned.
///
/// A task that ends with an exception is a programming error: the first such exception is
/// kept and rethrown by `wait()`.
///
/// Thread safety: none; all use is on the owning event loop.
class TaskGroup {
public:
    explicit TaskGroup(const asio::any_io_executor& ex);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    /// Emits terminal cancellation to tasks that still run; they end on their own later.
    ~TaskGroup();

    /// Starts `task` on the group's executor.
    void spawn(asio::awaitable<void> task);
    /// Emits terminal cancellation to every running task.
    void cancelAll();
    std::size_t size() const;

    /// Returns once no task runs; rethrows the first exception a task ended with.
    /// Cancellation: returns early when the operation is cancelled.
    asio::awaitable<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantu::asiox
