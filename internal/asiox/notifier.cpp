/*
 * Suspends tasks on a timer that a notification cancels early. The list links live inside each
 * Waiter, so subscribing allocates nothing, and whichever side is destroyed first unlinks itself
 * from the other.
 */
#include "asiox/notifier.hpp"

#include <boost/asio/this_coro.hpp>

#include <cassert>

namespace vantu::asiox {

Notifier::~Notifier() {
    while (head_ != nullptr) {
        Link* link = head_;
        // Clears the link's owner, so the waiter's destructor will not reach back into this
        // destroyed notifier, and moves the head on so the loop ends.
        detach(*link);
        link->waiter->wake();
    }
}

void Notifier::notifyAll() {
    // A woken waiter stays subscribed until it resumes, so walking the list is safe:
    // waking only cancels a timer and never runs the waiter's code here.
    for (Link* link = head_; link != nullptr; link = link->next) {
        link->waiter->wake();
    }
}

void Notifier::attach(Link& link) {
    // New waiters go to the back, so a wake-up reaches the oldest first.
    link.owner = this;
    link.next = nullptr;
    link.prev = tail_;
    if (tail_ != nullptr) {
        tail_->next = &link;
    } else {
        head_ = &link;
    }
    tail_ = &link;
}

void Notifier::detach(Link& link) {
    if (link.prev != nullptr) {
        link.prev->next = link.next;
    } else {
        head_ = link.next;
    }
    if (link.next != nullptr) {
        link.next->prev = link.prev;
    } else {
        tail_ = link.prev;
    }
    link.owner = nullptr;
    link.prev = link.next = nullptr;
}

Waiter::~Waiter() {
    for (std::size_t i = 0; i < count_; ++i) {
        if (links_[i].owner != nullptr) {
            links_[i].owner->detach(links_[i]);
        }
    }
}

void Waiter::subscribe(Notifier& n) {
    assert(count_ < maxSources);
    Notifier::Link& link = links_[count_++];
    link.waiter = this;
    n.attach(link);
}

void Waiter::wake() {
    if (!woken_) {
        // Cancelling the timer looks the same as a cancelled operation, so this flag is what lets
        // wait() tell them apart. Repeated notifications before the task resumes count as one.
        woken_ = true;
        timer_.cancel();
    }
}

asio::awaitable<WakeReason> Waiter::wait(TimePoint deadline) {
    // A notification that came while no timer wait was pending had nothing to cancel; the flag
    // alone carries it here.
    if (woken_) {
        woken_ = false;
        co_return WakeReason::woken;
    }
    if (deadline != noDeadline && deadline <= Clock::now()) {
        co_return WakeReason::deadline;
    }
    timer_.expires_at(deadline == noDeadline ? TimePoint::max() : deadline);
    auto [ec] = co_await timer_.async_wait(use_nothrow);
    // Checked before the timer's result, so a notification wins even if the deadline passed at the
    // same moment.
    if (woken_) {
        woken_ = false;
        co_return WakeReason::woken;
    }
    if (!ec) {
        co_return WakeReason::deadline;
    }
    co_return WakeReason::cancelled;
}

asio::awaitable<WakeReason> waitAny(Sources sources, TimePoint deadline) {
    Waiter waiter(co_await asio::this_coro::executor);
    for (Notifier* n : sources) {
        if (n != nullptr) {
            waiter.subscribe(*n);
        }
    }
    co_return co_await waiter.wait(deadline);
}

}  // namespace vantu::asiox
