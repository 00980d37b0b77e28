/*
 * Turns a time point into an event that waiting operations share. `set` rearms a single timer,
 * whose completion sets the event that `signal` hands out and `passed` tests. That completion
 * holds the state weakly, so it does not outlive the Deadline's use of it.
 */
#include "asiox/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>

namespace vantu::asiox {

struct Deadline::Impl {
    explicit Impl(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::shared_ptr<Event> cancel = std::make_shared<Event>();
    TimePoint when = noDeadline;
    std::uint64_t generation = 0;  // tells a stale timer completion from the current one
};

Deadline::Deadline(const asio::any_io_executor& ex) : impl_(std::make_shared<Impl>(ex)) {}

Deadline::~Deadline() {
    impl_->timer.cancel();
}

void Deadline::set(TimePoint t) {
    Impl& d = *impl_;
    ++d.generation;
    d.timer.cancel();
    // An event that has not fired is kept, so operations already waiting on it follow the new
    // time.
    if (d.cancel->isSet()) {
        d.cancel = std::make_shared<Event>();
    }
    d.when = t;
    if (t == noDeadline) {
        return;
    }
    if (t <= Clock::now()) {
        d.cancel->set();
        return;
    }
    d.timer.expires_at(t);
    std::weak_ptr<Impl> weak = impl_;
    d.timer.async_wait([weak, gen = d.generation](error_code ec) {
        auto impl = weak.lock();
        if (!ec && impl && impl->generation == gen) {
            impl->cancel->set();
        }
    });
}

std::shared_ptr<Event> Deadline::signal() const {
    return impl_->cancel;
}

bool Deadline::passed() const {
    return impl_->cancel->isSet();
}

TimePoint Deadline::when() const {
    return impl_->when;
}

}  // namespace vantu::asiox
