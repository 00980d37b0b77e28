#include "asiox/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <map>
#include <vector>

namespace vantu::asiox {
namespace {

// After cancellation, Asio makes the task's next wait throw operation_aborted; that is the
// task ending as asked, not a failure.
bool isCancellationException(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

struct TaskGroup::State {
    explicit State(asio::any_io_executor executor) : ex(std::move(executor)) {}
    asio::any_io_executor ex;
    // The signals live in the map's nodes (which never move): one allocation per task.
    std::map<std::uint64_t, asio::cancellation_signal> running;
    std::uint64_t nextID = 0;
    std::exception_ptr failure;
    Notifier changed;
};

TaskGroup::TaskGroup(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

TaskGroup::~TaskGroup() {
    cancelAll();
}

void TaskGroup::spawn(asio::awaitable<void> task) {
    const std::uint64_t id = ++state_->nextID;
    asio::cancellation_signal& signal = state_->running[id];
    std::weak_ptr<State> weak = state_;
    asio::co_spawn(state_->ex, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [weak, id](std::exception_ptr e) {
                       auto state = weak.lock();
                       if (!state) {
                           return;
                       }
                       if (e && !state->failure && !isCancellationException(e)) {
                           state->failure = e;
                       }
                       // The signal is still bound to the finishing operation; let go of it
                       // only after this handler has returned.
                       asio::post(state->ex, [weak, id] {
                           if (auto s = weak.lock()) {
                               s->running.erase(id);
                               s->changed.notifyAll();
                           }
                       });
                   }));
}

void TaskGroup::cancelAll() {
    // Emitting may complete tasks synchronously; walk a snapshot of the ids.
    std::vector<std::uint64_t> ids;
    ids.reserve(state_->running.size());
    for (const auto& [id, signal] : state_->running) {
        ids.push_back(id);
    }
    for (std::uint64_t id : ids) {
        auto it = state_->running.find(id);
        if (it != state_->running.end()) {
            it->second.emit(asio::cancellation_type::terminal);
        }
    }
}

std::size_t TaskGroup::size() const {
    return state_->running.size();
}

asio::awaitable<void> TaskGroup::wait() {
    auto state = state_;
    while (!state->running.empty()) {
        const WakeReason woke = co_await waitAny(Sources(&state->changed));
        if (woke == WakeReason::cancelled) {
            co_return;
        }
    }
    if (state->failure) {
        std::rethrow_exception(std::exchange(state->failure, nullptr));
    }
}

}  // namespace vantu::asiox
