/*
 * Implements cancellation that spreads from a context to its descendants. Each Context is a handle
 * on a shared state; a child holds its parent's state strongly and registers a callback there,
 * while the parent reaches the child only through a weak pointer. Ending a state, by `cancel` or
 * by its timer, records the error, wakes the notifier and runs the callbacks, which end the
 * children in turn. Nothing is locked, so all calls belong on the executor's event loop.
 */
#include "asiox/context.hpp"

#include "asiox/errors.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <optional>

namespace vantu::asiox {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
    explicit ContextState(asio::any_io_executor executor) : ex(std::move(executor)) {}

    // The first reason wins: a timer that fires after `cancel` changes nothing. `err` is set
    // before anyone is woken because child callbacks read it from their parent, and a nested call
    // must return at once.
    void end(error_code why) {
        if (err) {
            return;
        }
        err = why;
        if (timer) {
            timer->cancel();
        }
        notifier.notifyAll();
        // Callbacks may withdraw each other, or register new ones; take them one at a time
        // from the live map so that a withdrawn one never runs.
        while (!callbacks.empty()) {
            auto it = callbacks.begin();
            // Moved out and erased before the call, so the callback may change the map freely, and
            // withdrawing itself finds nothing pending.
            std::function<void()> fn = std::move(it->second);
            callbacks.erase(it);
            fn();
        }
    }

    std::uint64_t add(std::function<void()> fn) {
        // Ids start at 1, which leaves 0 to mean "no registration" in `withdraw`.
        const std::uint64_t id = ++nextID;
        callbacks.emplace(id, std::move(fn));
        return id;
    }

    asio::any_io_executor ex;
    std::shared_ptr<ContextState> parent;  // keeps the chain alive for err() lookups
    Registration parentLink;               // withdrawn when this state goes away
    error_code err;
    TimePoint deadline = noDeadline;
    // Only contexts with a deadline of their own have one; every stream has a context.
    std::unique_ptr<asio::steady_timer> timer;
    Notifier notifier;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextID = 0;
};

}  // namespace detail

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Without this the callback held so far would stay registered with no handle left to
        // withdraw it.
        withdraw();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

bool Registration::withdraw() {
    bool pending = false;
    if (auto state = state_.lock(); state && id_ != 0) {
        pending = state->callbacks.erase(id_) > 0;
    }
    state_.reset();
    id_ = 0;
    return pending;
}

Context Context::background(const asio::any_io_executor& ex) {
    return Context(std::make_shared<detail::ContextState>(ex));
}

Context Context::child(TimePoint deadline) const {
    auto state = std::make_shared<detail::ContextState>(state_->ex);
    state->parent = state_;
    state->deadline = state_->deadline;
    // The earlier deadline wins. Under a parent ending at 10 s, a child asking for 15 keeps 10 and
    // needs no timer, since the parent's end reaches it; one asking for 5 gets its own timer
    // below.
    if (deadline != noDeadline && (state->deadline == noDeadline || deadline < state->deadline)) {
        state->deadline = deadline;
    }
    if (state_->err) {
        state->end(state_->err);
        return Context(std::move(state));
    }
    // A strong pointer in the parent's callback would form a cycle, as the child already owns its
    // parent.
    std::weak_ptr<detail::ContextState> weak = state;
    state->parentLink = Context(state_).afterCancel([weak] {
        if (auto s = weak.lock()) {
            s->end(s->parent->err);
        }
    });
    if (state->deadline != noDeadline && state->deadline != state_->deadline) {
        if (state->deadline <= Clock::now()) {
            state->end(Error::deadlineExceeded);
        } else {
            state->timer = std::make_unique<asio::steady_timer>(state->ex, state->deadline);
            state->timer->async_wait([weak](error_code ec) {
                auto s = weak.lock();
                if (!ec && s) {
                    s->end(Error::deadlineExceeded);
                }
            });
        }
    }
    return Context(std::move(state));
}

Context Context::withCancel() const {
    return child(noDeadline);
}

Context Context::withDeadline(TimePoint deadline) const {
    return child(deadline);
}

Context Context::withTimeout(Clock::duration timeout) const {
    return child(Clock::now() + timeout);
}

void Context::cancel() const {
    state_->end(Error::canceled);
}

bool Context::isDone() const {
    return static_cast<bool>(state_->err);
}

error_code Context::err() const {
    return state_->err;
}

TimePoint Context::deadline() const {
    return state_->deadline;
}

const asio::any_io_executor& Context::executor() const {
    return state_->ex;
}

Notifier& Context::doneNotifier() const {
    return state_->notifier;
}

asio::awaitable<void> Context::done() const {
    // This copy keeps the state and its notifier alive during the wait, even if the Context is
    // destroyed meanwhile.
    auto state = state_;
    while (!state->err) {
        const WakeReason woke = co_await waitAny(Sources(&state->notifier));
        if (woke == WakeReason::cancelled) {
            co_return;
        }
    }
}

Registration Context::afterCancel(std::function<void()> fn) const {
    const std::uint64_t id = state_->add(std::move(fn));
    std::weak_ptr<detail::ContextState> weak = state_;
    if (state_->err) {
        // Already ended: run it soon, unless it is withdrawn first.
        asio::post(state_->ex, [weak, id] {
            if (auto s = weak.lock()) {
                // Looked up again by id because a withdrawal, or the loop in `end` when registered
                // from within a callback, may have taken it already; this keeps it to one run.
                auto it = s->callbacks.find(id);
                if (it != s->callbacks.end()) {
                    std::function<void()> f = std::move(it->second);
                    s->callbacks.erase(it);
                    f();
                }
            }
        });
    }
    return Registration(weak, id);
}

}  // namespace vantu::asiox
