#include "netutil/bridge.hpp"

#include "asiox/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>
#include <cstdint>
#include <memory>

namespace vantu::netutil {
namespace {

void closeBoth(asiox::ByteStream& a, asiox::ByteStream& b) {
    a.close();
    b.close();
}

// Copies `from` into `to` until either fails; `prefix` bytes go first. Stops by closing both
// sides, which ends the other copier's wait at once.
asio::awaitable<void> copyInto(asiox::ByteStream& from, BufferedReader* prefix,
                               asiox::ByteStream& to) {
    // Cancellation ends the pending read or write with an error; the copier then still has
    // to close both sides instead of unwinding.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (prefix != nullptr) {
        const auto held = prefix->buffered();
        if (!held.empty()) {
            const auto out = asiox::ConstBuffers::of(asio::buffer(held.data(), held.size()));
            auto [ec, n] = co_await asiox::writeAll(to, out);
            prefix->consume(n);
            if (ec) {
                closeBoth(from, to);
                co_return;
            }
        }
        // Everything after this point is read from the connection itself.
        prefix->release();
    }
    if (from.canLend()) {
        // Received data goes out from where it lies, several chunks per write.
        for (;;) {
            asiox::ConstBuffers view;
            const error_code rec = co_await from.lend(view, BridgeLendLimit);
            if (rec) {
                break;
            }
            auto [wec, written] = co_await asiox::writeAll(to, view);
            co_await from.giveBack(written);
            if (wec) {
                break;
            }
        }
        closeBoth(from, to);
        co_return;
    }
    // A small buffer while the connection is quiet; it grows once, on the first full read,
    // and is then reused for the rest of the copy: nothing is allocated per chunk.
    std::vector<std::uint8_t> buf(BridgeInitialBufferSize);
    for (;;) {
        auto [rec, n] = co_await from.readSome(asio::buffer(buf));
        if (n > 0) {
            const auto out = asiox::ConstBuffers::of(asio::buffer(buf.data(), n));
            auto [wec, written] = co_await asiox::writeAll(to, out);
            if (wec) {
                break;
            }
            if (n == buf.size() && buf.size() < BridgeBufferSize) {
                buf.resize(BridgeBufferSize);
            }
        }
        if (rec) {
            break;
        }
    }
    closeBoth(from, to);
}

// Sets the event when the copier's frame goes, however it ends.
struct SetOnExit {
    std::shared_ptr<asiox::Event> done;
    ~SetOnExit() { done->set(); }
};

asio::awaitable<void> copyTask(asiox::ByteStream& from, asiox::ByteStream& to,
                               std::shared_ptr<asiox::Event> done) {
    SetOnExit guard{std::move(done)};
    co_await copyInto(from, nullptr, to);
}

}  // namespace

asio::awaitable<void> Bridge(asiox::ByteStream& a, BufferedReader* aPrefix, asiox::ByteStream& b) {
    // The stream-to-client direction runs as a task of its own and the other one right here:
    // one task per connection less than two of their own, which an idle connection pays for
    // in memory.
    const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto downDone = std::make_shared<asiox::Event>();
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, copyTask(b, a, downDone), asio::detached);
    co_await copyInto(a, aPrefix, b);
    // Both sides are closed now, which ends the other copier at once. It uses `a` and `b`, so
    // this waits for it whatever cancellation arrives meanwhile.
    while (!downDone->isSet()) {
        co_await asio::this_coro::reset_cancellation_state();
        co_await downDone->wait();
    }
    co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
}

}  // namespace vantu::netutil
