/*
 * Carries reads and writes from callers to a stream's own implementation, adding deadlines on the
 * way. Token-based calls enter through `startRead` and `startWrite`, coroutine calls through
 * `readSome` and `writeSome`; non-empty transfers go straight to the implementation unless a raced
 * deadline is pending, and then a coroutine waits for the transfer and the deadline event
 * together. Both paths share the lazily made Deadline of their direction. `writeAll` and
 * `writeUnits` sit on top and repeat writes until everything is out or an error stops them.
 */
#include "asiox/byte_stream.hpp"

#include "asiox/errors.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <variant>

namespace vantu::asiox {

std::size_t ConstBuffers::size() const {
    std::size_t n = 0;
    for (const auto& b : *this) {
        n += b.size();
    }
    return n;
}

// Buffers that `n` covers are dropped and the one it ends in is shortened: with sizes 4 and 6 and
// `n` = 5, one buffer of 5 bytes remains, starting at offset 1 of the second. Empty buffers drop
// out too, so a count of 0 means nothing is left, which ends the loop in `writeAll`.
ConstBuffers ConstBuffers::after(std::size_t n) const {
    ConstBuffers out;
    for (const auto& b : *this) {
        if (n >= b.size()) {
            n -= b.size();
            continue;
        }
        out.items[out.count++] = b + n;
        n = 0;
    }
    return out;
}

ByteStream::~ByteStream() = default;

void ByteStream::setReadDeadline(TimePoint t) {
    // Clearing a deadline that was never set creates nothing, but an existing one must still get
    // `noDeadline`, or its timer would stay armed.
    if (readDeadline_ || t != noDeadline) {
        makeReadDeadline().set(t);
    }
}

void ByteStream::setWriteDeadline(TimePoint t) {
    if (writeDeadline_ || t != noDeadline) {
        makeWriteDeadline().set(t);
    }
}

Deadline& ByteStream::makeReadDeadline() {
    if (!readDeadline_) {
        // `get_executor` is pure virtual in this class, so the Deadline cannot be built in the
        // base constructor.
        readDeadline_ = std::make_unique<Deadline>(get_executor());
    }
    return *readDeadline_;
}

Deadline& ByteStream::makeWriteDeadline() {
    if (!writeDeadline_) {
        writeDeadline_ = std::make_unique<Deadline>(get_executor());
    }
    return *writeDeadline_;
}

void ByteStream::postResult(IoHandler h, IoResult r) {
    asio::post(get_executor(), [h = std::move(h), r]() mutable { std::apply(std::move(h), r); });
}

void ByteStream::startRead(asio::mutable_buffer b, IoHandler h) {
    if (b.size() == 0) {
        postResult(std::move(h), {error_code{}, 0});
        return;
    }
    if (!racesRead()) {
        readSomeImpl(b, std::move(h));
        return;
    }
    if (readDeadline_->passed()) {
        postResult(std::move(h), {Error::ioTimeout, 0});
        return;
    }
    completeWith(get_executor(), readRace(b, readDeadline_->signal()), std::move(h));
}

void ByteStream::startWrite(const ConstBuffers& b, IoHandler h) {
    if (b.count == 0) {
        postResult(std::move(h), {error_code{}, 0});
        return;
    }
    if (!racesWrite()) {
        writeSomeImpl(b, std::move(h));
        return;
    }
    if (writeDeadline_->passed()) {
        postResult(std::move(h), {Error::ioTimeout, 0});
        return;
    }
    completeWith(get_executor(), writeRace(b, writeDeadline_->signal()), std::move(h));
}

asio::awaitable<IoResult> ByteStream::readSome(asio::mutable_buffer b) {
    if (b.size() != 0 && !racesRead()) {
        co_return co_await implRead(b);
    }
    co_return co_await async_read_some(b, use_nothrow);
}

asio::awaitable<IoResult> ByteStream::writeSome(ConstBuffers b) {
    if (b.count != 0 && !racesWrite()) {
        co_return co_await implWrite(b);
    }
    co_return co_await async_write_some(b, use_nothrow);
}

asio::awaitable<IoResult> ByteStream::writeUnits(std::span<const asio::const_buffer> units) {
    std::size_t i = 0;
    while (i < units.size()) {
        // One gathered write of as many units as fit, joining neighbours in memory.
        ConstBuffers b;
        std::size_t end = i;
        for (; end < units.size(); ++end) {
            const asio::const_buffer& u = units[end];
            if (u.size() == 0) {
                continue;
            }
            if (b.count > 0) {
                asio::const_buffer& last = b.items[b.count - 1];
                if (static_cast<const char*>(last.data()) + last.size() == u.data()) {
                    last = asio::const_buffer(last.data(), last.size() + u.size());
                    continue;
                }
            }
            // Tested only after the join above, so a unit adjacent to the last buffer still goes
            // into a full list. The unit that stops the loop opens the next batch.
            if (b.count == ConstBuffers::max) {
                break;
            }
            b.items[b.count++] = u;
        }
        auto [ec, n] = co_await writeAll(*this, b);
        if (ec) {
            // `n` counts bytes of this batch only, so its whole units are counted from `i` and
            // added to those of earlier batches.
            co_return IoResult{ec, i + wholeUnits(units.subspan(i, end - i), n)};
        }
        i = end;
    }
    co_return IoResult{error_code{}, units.size()};
}

// An empty unit counts as whole even with no bytes left. For sizes 3, 0 and 5 and `n` = 4, the
// first leaves 1, the empty one passes and 5 exceeds 1, so the result is 2.
std::size_t wholeUnits(std::span<const asio::const_buffer> units, std::size_t n) {
    std::size_t whole = 0;
    for (const auto& u : units) {
        if (u.size() > n) {
            break;
        }
        n -= u.size();
        ++whole;
    }
    return whole;
}

asio::awaitable<error_code> ByteStream::waitReadable() {
    co_return error_code(asio::error::operation_not_supported);
}

namespace {

asio::awaitable<IoResult> waitDeadline(std::shared_ptr<Event> deadline) {
    co_await deadline->wait();
    co_return IoResult{Error::ioTimeout, 0};
}

// Index 0 is the transfer and 1 the deadline; both alternatives have the same type, so only the
// index tells them apart. An I/O error arrives as a value, not an exception, so it ends the race
// as well.
IoResult pickResult(std::variant<IoResult, IoResult> r) {
    return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
}

}  // namespace

asio::awaitable<IoResult> ByteStream::implRead(asio::mutable_buffer b) {
    return asio::async_initiate<decltype(use_nothrow), void(error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer buf) { readSomeImpl(buf, IoHandler(std::move(h))); },
        use_nothrow, b);
}

asio::awaitable<IoResult> ByteStream::implWrite(ConstBuffers b) {
    return asio::async_initiate<decltype(use_nothrow), void(error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& buf) { writeSomeImpl(buf, IoHandler(std::move(h))); },
        use_nothrow, b);
}

asio::awaitable<IoResult> ByteStream::readRace(asio::mutable_buffer b,
                                               std::shared_ptr<Event> deadline) {
    using namespace asio::experimental::awaitable_operators;
    co_return pickResult(co_await (implRead(b) || waitDeadline(std::move(deadline))));
}

asio::awaitable<IoResult> ByteStream::writeRace(ConstBuffers b, std::shared_ptr<Event> deadline) {
    using namespace asio::experimental::awaitable_operators;
    co_return pickResult(co_await (implWrite(b) || waitDeadline(std::move(deadline))));
}

asio::awaitable<IoResult> writeAll(ByteStream& s, ConstBuffers b) {
    std::size_t total = 0;
    while (b.count > 0) {
        auto [ec, n] = co_await s.writeSome(b);
        // Added before the error check, so bytes moved by a failing call are reported too. The
        // loop relies on each successful write moving at least one byte; otherwise `rest` would
        // equal `b` and it would not end.
        total += n;
        if (ec) {
            co_return IoResult{ec, total};
        }
        // Two statements on purpose: g++ 12 gets `b = b.after(n)` wrong inside a coroutine
        // (the write then ends early, as if everything had gone out).
        const ConstBuffers rest = b.after(n);
        b = rest;
    }
    co_return IoResult{error_code{}, total};
}

void completeWith(const asio::any_io_executor& ex, asio::awaitable<IoResult> op, IoHandler h) {
    // Fetched before `h` is moved into the lambda below: argument evaluation order is unspecified,
    // and a moved-from handler cannot be asked for its slot.
    auto slot = asio::get_associated_cancellation_slot(h);
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(
                       slot, [h = std::move(h)](std::exception_ptr e, IoResult r) mutable {
                           if (e) {
                               // After cancellation Asio throws operation_aborted out of the
                               // coroutine's next wait; report it as the error it stands for.
                               try {
                                   std::rethrow_exception(e);
                               } catch (const boost::system::system_error& err) {
                                   r = IoResult{err.code(), 0};
                               }
                           }
                           std::apply(std::move(h), r);
                       }));
}

}  // namespace vantu::asiox
