#pragma once

#include "asiox/asio.hpp"
#include "asiox/event.hpp"

#include <memory>

namespace vantu::asiox {

/// One direction's deadline of a connection.
///
/// `set` may be called at any time, also while operations wait: they wait on the event that
/// `signal()` returns, which is set once the deadline passes. Setting a new deadline after the
/// old one passed starts a fresh, unset event; the zero time (`noDeadline`) means none.
///
/// Thread safety: none; all use is on the owning event loop.
class Deadline {
public:
    explicit Deadline(const asio::any_io_executor& ex);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline();

    void set(TimePoint t);
    /// The event of the current deadline. Waiters keep the pointer for their whole wait.
    std::shared_ptr<Event> signal() const;
    /// True once the current deadline has passed.
    bool passed() const;
    TimePoint when() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantu::asiox
