#include "netutil/bridge.hpp"

#include "asiox/event.hpp"
#include "asiox/heap.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vantu::netutil {
namespace {

// How a copy loop ended: its source ended cleanly, its source failed, or writing failed.
enum class End { sourceEnded, sourceFailed, sinkFailed };

// Closes both sides. When the stream broke, the client's connection is reset rather than
// closed: an orderly end would tell the client it got everything.
void closeBoth(asiox::ByteStream& client, asiox::ByteStream& stream, bool streamBroke) {
    if (streamBroke) {
        client.abort();
    } else {
        client.close();
    }
    stream.close();
}

// Writes what `prefix` still holds, then lets it go; false when the write failed.
asio::awaitable<bool> flushPrefix(asiox::BufferedReader& prefix, asiox::ByteStream& to) {
    const auto held = prefix.buffered();
    if (!held.empty()) {
        const auto out = asiox::ConstBuffers::of(asio::buffer(held.data(), held.size()));
        auto [ec, n] = co_await asiox::writeAll(to, out);
        prefix.consume(n);
        if (ec) {
            co_return false;
        }
    }
    // Everything after this point is read from the connection itself.
    prefix.release();
    co_return true;
}

End endOfRead(const error_code& ec) {
    return ec == asio::error::eof ? End::sourceEnded : End::sourceFailed;
}

// Writes what `view` lends and gives it back; false when the write failed. Sets `small` when
// little went out. A coroutine of its own, so that its state is gone while the copier waits.
asio::awaitable<bool> writeLent(asiox::Lender& from, asiox::ByteStream& to,
                                const asiox::ConstBuffers& view, bool& small) {
    auto [wec, written] = co_await asiox::writeAll(to, view);
    small = written < BridgeInitialBufferSize;
    co_await from.giveBack(written);
    co_return !wec;
}

// Received data goes out from where it lies, several chunks per write.
asio::awaitable<End> copyLent(asiox::Lender& from, asiox::ByteStream& to) {
    // After a small write (interactive traffic, or none yet) the next lend probably waits, for
    // as long as the connection stays quiet: its frames should not keep the write's blocks.
    bool mayIdle = true;
    for (;;) {
        if (mayIdle) {
            asiox::dropRecycledBlocks();
        }
        asiox::ConstBuffers view;
        const error_code rec = co_await from.lend(view, BridgeLendLimit);
        if (rec) {
            co_return endOfRead(rec);
        }
        const bool wrote = co_await writeLent(from, to, view, mayIdle);
        if (!wrote) {
            co_return End::sinkFailed;
        }
    }
}

// One read into `buf` and the write of what it brought; the end when the copier stops there.
// A coroutine of its own, so that its state (the results, the write's buffer list) is gone
// while the copier waits for a quiet connection.
asio::awaitable<std::optional<End>> readAndWrite(asiox::ByteStream& from, asiox::ByteStream& to,
                                                 std::vector<std::uint8_t>& buf, bool canWait) {
    auto [rec, n] = co_await from.readSome(asio::buffer(buf));
    // A short read of a small buffer is interactive traffic: its bytes move to a buffer of
    // their own size and the read buffer goes at once. A write that has to wait (many
    // connections sending at the same moment fill the queue) then holds only what it sends,
    // and the copier waits for the next bytes without a buffer.
    const bool interactive = canWait && buf.size() == BridgeInitialBufferSize && n < buf.size();
    std::vector<std::uint8_t> bytes;
    if (interactive) {
        bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<std::uint8_t>().swap(buf);
    }
    if (n > 0) {
        const std::uint8_t* data = interactive ? bytes.data() : buf.data();
        auto [wec, written] =
            co_await asiox::writeAll(to, asiox::ConstBuffers::of(asio::buffer(data, n)));
        if (wec) {
            co_return End::sinkFailed;
        }
    }
    if (rec) {
        co_return endOfRead(rec);
    }
    if (n == buf.size() && buf.size() < BridgeBufferSize) {
        buf.resize(BridgeBufferSize);
    }
    co_return std::nullopt;
}

// Reads into a buffer of the copier's own. While the connection is quiet the copier holds no
// buffer at all where the source can say when it is readable, else a small one; the buffer
// grows on full reads and is then reused: nothing is allocated per chunk of a bulk transfer.
asio::awaitable<End> copyBuffered(asiox::ByteStream& from, asiox::ByteStream& to) {
    std::vector<std::uint8_t> buf;
    bool canWait = true;
    for (;;) {
        if (buf.empty()) {
            // The connection is quiet: what waits for it now should not keep the blocks of
            // the last write.
            asiox::dropRecycledBlocks();
            if (canWait) {
                const error_code wec = co_await from.waitReadable();
                if (wec == asio::error::operation_not_supported) {
                    canWait = false;
                } else if (wec) {
                    co_return endOfRead(wec);
                }
            }
            buf.resize(BridgeInitialBufferSize);
        }
        const std::optional<End> end = co_await readAndWrite(from, to, buf, canWait);
        if (end) {
            co_return *end;
        }
    }
}

// The copy loop that suits the source. A plain function: the loop's frame is the only one.
asio::awaitable<End> copyLoop(asiox::ByteStream& from, asiox::ByteStream& to) {
    asiox::Lender* lender = from.lender();
    return lender != nullptr ? copyLent(*lender, to) : copyBuffered(from, to);
}

// Sets the event when the copier's frame goes, however it ends.
struct SetOnExit {
    std::shared_ptr<asiox::Event> done;
    ~SetOnExit() { done->set(); }
};

// The stream-to-client direction, as a task of its own. Stops by closing both sides, which
// ends the other copier's wait at once; the first copier to stop decides how.
asio::awaitable<void> copyTask(asiox::ByteStream& stream, asiox::ByteStream& client,
                               std::shared_ptr<asiox::Event> done) {
    SetOnExit guard{std::move(done)};
    // Cancellation ends the pending read or write with an error; the copier then still has
    // to close both sides instead of unwinding.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The copier's frames live as long as the connection.
    asiox::dropRecycledBlocks();
    const End end = co_await copyLoop(stream, client);
    closeBoth(client, stream, end == End::sourceFailed);
}

}  // namespace

asio::awaitable<void> Bridge(asiox::ByteStream& a, asiox::BufferedReader* aPrefix,
                             asiox::ByteStream& b) {
    // The stream-to-client direction runs as a task of its own and the other one right here:
    // one task per connection less than two of their own, which an idle connection pays for
    // in memory (as it does for every coroutine frame that stays alive while it waits).
    const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto downDone = std::make_shared<asiox::Event>();
    // Both copiers live as long as the connection: their frames get blocks of their own size.
    asiox::dropRecycledBlocks();
    asio::co_spawn(a.get_executor(), copyTask(b, a, downDone), asio::detached);
    // `aPrefix` bytes go first, then `a` is copied into `b` until either fails.
    End end = End::sinkFailed;
    bool ok = true;
    if (aPrefix != nullptr) {
        ok = co_await flushPrefix(*aPrefix, b);
    }
    if (ok) {
        asiox::dropRecycledBlocks();
        end = co_await copyLoop(a, b);
    }
    closeBoth(a, b, end == End::sinkFailed);
    // Both sides are closed now, which ends the other copier at once. It uses `a` and `b`, so
    // this waits for it whatever cancellation arrives meanwhile.
    while (!downDone->isSet()) {
        co_await asio::this_coro::reset_cancellation_state();
        co_await downDone->wait();
    }
    co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
}

}  // namespace vantu::netutil
