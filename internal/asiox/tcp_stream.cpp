#include "asiox/tcp_stream.hpp"

#include "asiox/errors.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/socket.h>

namespace vantu::asiox {

namespace {

// One non-blocking gathered send: the bytes sent or the error; nothing when the socket has
// no room.
std::optional<IoResult> sendNow(int fd, iovec* iov, std::size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return IoResult{error_code{}, static_cast<std::size_t>(n)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        return IoResult{error_code(errno, asio::error::get_system_category()), 0};
    }
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

TcpStream::~TcpStream() {
    error_code ignored;
    socket_.close(ignored);
}

error_code TcpStream::shutdownSend() {
    if (closed_) {
        return Error::closed;
    }
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
}

error_code TcpStream::close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    return ec;
}

error_code TcpStream::abort() {
    if (closed_) {
        return {};
    }
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    return close();
}

std::optional<asio::ip::address> TcpStream::localAddress() const {
    error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) {
        return std::nullopt;
    }
    return ep.address();
}

asio::awaitable<IoResult> TcpStream::readSome(asio::mutable_buffer b) {
    if (b.size() == 0 || readDeadlinePending()) {
        // Waits under a deadline take the ordinary path, which races the deadline.
        co_return co_await ByteStream::readSome(b);
    }
    if (auto r = tryRead(b)) {
        co_return *r;
    }
    // Straight to the wait: the socket was just asked.
    co_return co_await asio::async_initiate<decltype(use_nothrow), void(error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer buf) { waitRead(buf, IoHandler(std::move(h))); },
        use_nothrow, b);
}

asio::awaitable<IoResult> TcpStream::writeSome(ConstBuffers b) {
    if (b.count == 0 || writeDeadlinePending()) {
        co_return co_await ByteStream::writeSome(b);
    }
    if (auto r = tryWrite(b)) {
        co_return *r;
    }
    co_return co_await asio::async_initiate<decltype(use_nothrow), void(error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& buf) { waitWrite(buf, IoHandler(std::move(h))); },
        use_nothrow, b);
}

void TcpStream::readSomeImpl(asio::mutable_buffer b, IoHandler h) {
    if (auto r = tryRead(b)) {
        postResult(std::move(h), *r);
        return;
    }
    waitRead(b, std::move(h));
}

void TcpStream::writeSomeImpl(const ConstBuffers& b, IoHandler h) {
    if (auto r = tryWrite(b)) {
        postResult(std::move(h), *r);
        return;
    }
    waitWrite(b, std::move(h));
}

void TcpStream::waitRead(asio::mutable_buffer b, IoHandler h) {
    if (closed_) {
        postResult(std::move(h), {Error::closed, 0});
        return;
    }
    auto slot = asio::get_associated_cancellation_slot(h);
    socket_.async_read_some(
        b, asio::bind_cancellation_slot(slot, [this, size = b.size(), h = std::move(h)](
                                                  error_code ec, std::size_t n) mutable {
            // An operation ended by our own close reports the closed connection.
            if (ec == asio::error::operation_aborted && closed_) {
                ec = Error::closed;
            }
            // After the end or an error the next read is tried at once too: the event
            // loop would wait for a readiness change that never comes.
            lastReadFull_ = ec || n == size;
            std::move(h)(ec, n);
        }));
}

void TcpStream::waitWrite(const ConstBuffers& b, IoHandler h) {
    if (closed_) {
        postResult(std::move(h), {Error::closed, 0});
        return;
    }
    auto slot = asio::get_associated_cancellation_slot(h);
    socket_.async_write_some(
        b, asio::bind_cancellation_slot(
               slot, [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
                   if (ec == asio::error::operation_aborted && closed_) {
                       ec = Error::closed;
                   }
                   std::move(h)(ec, n);
               }));
}

asio::awaitable<error_code> TcpStream::waitReadable() {
    if (readDeadlinePending()) {
        co_return error_code(asio::error::operation_not_supported);
    }
    if (closed_) {
        co_return error_code(Error::closed);
    }
    // Look before waiting: the event loop reports only new arrivals, and bytes that came
    // while nobody was reading would otherwise wait for the next ones.
    std::uint8_t probe = 0;
    ssize_t n = 0;
    do {
        n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return ec == asio::error::operation_aborted&& closed_ ? error_code(Error::closed)
                                                                     : ec;
        }
        if (closed_) {
            co_return error_code(Error::closed);
        }
    }
    // The read that follows is tried at once. After a wake-up it finds bytes, the end or an
    // error; in the rare case the wake-up was stale it simply waits like any read.
    lastReadFull_ = true;
    co_return error_code{};
}

std::optional<IoResult> TcpStream::tryRead(asio::mutable_buffer b) {
    if (closed_) {
        return IoResult{Error::closed, 0};
    }
    if (!lastReadFull_) {
        return std::nullopt;
    }
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
            lastReadFull_ = static_cast<std::size_t>(n) == b.size();
            return IoResult{error_code{}, static_cast<std::size_t>(n)};
        }
        if (n == 0) {
            lastReadFull_ = true;
            return IoResult{asio::error::eof, 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The event loop's own read asks the socket first anyway; do not ask twice.
            lastReadFull_ = false;
            return std::nullopt;
        }
        return IoResult{error_code(errno, asio::error::get_system_category()), 0};
    }
}

std::optional<IoResult> TcpStream::tryWrite(const ConstBuffers& b) {
    if (closed_) {
        return IoResult{Error::closed, 0};
    }
    std::array<iovec, ConstBuffers::max> iov{};
    for (std::size_t i = 0; i < b.count; ++i) {
        iov[i].iov_base = const_cast<void*>(b.items[i].data());
        iov[i].iov_len = b.items[i].size();
    }
    return sendNow(socket_.native_handle(), iov.data(), b.count);
}

void TcpStream::gatherUnits(std::span<const asio::const_buffer> units, std::size_t offset) {
    iov_.clear();
    for (std::size_t i = 0; i < units.size() && iov_.size() < IOV_MAX; ++i) {
        const asio::const_buffer u = units[i] + (i == 0 ? offset : 0);
        if (u.size() == 0) {
            continue;
        }
        if (!iov_.empty() &&
            static_cast<const char*>(iov_.back().iov_base) + iov_.back().iov_len == u.data()) {
            iov_.back().iov_len += u.size();
            continue;
        }
        iov_.push_back(iovec{const_cast<void*>(u.data()), u.size()});
    }
}

std::optional<IoResult> TcpStream::tryWriteUnits(std::span<const asio::const_buffer> units) {
    if (closed_) {
        return IoResult{Error::closed, 0};
    }
    if (writeDeadlinePending()) {
        return std::nullopt;  // the ordinary path races the deadline
    }
    gatherUnits(units, 0);
    if (iov_.empty()) {
        return IoResult{error_code{}, 0};
    }
    // A full socket takes nothing now; the caller's ordinary write waits for room.
    return sendNow(socket_.native_handle(), iov_.data(), iov_.size())
        .value_or(IoResult{error_code{}, 0});
}

asio::awaitable<IoResult> TcpStream::writeUnits(std::span<const asio::const_buffer> units) {
    if (writeDeadlinePending()) {
        // Waits under a deadline take the ordinary path, which races the deadline.
        co_return co_await ByteStream::writeUnits(units);
    }
    std::size_t next = 0;    // first unit not yet handed to the kernel in full
    std::size_t offset = 0;  // bytes of that unit already written
    std::size_t whole = 0;   // units written whole
    while (next < units.size()) {
        if (closed_) {
            co_return IoResult{Error::closed, whole};
        }
        gatherUnits(units.subspan(next), offset);
        if (iov_.empty()) {
            break;  // only empty units left
        }
        msghdr msg{};
        msg.msg_iov = iov_.data();
        msg.msg_iovlen = iov_.size();
        const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return IoResult{error_code(errno, asio::error::get_system_category()), whole};
        }
        if (n < 0) {
            auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_nothrow);
            if (ec) {
                co_return IoResult{ec == asio::error::operation_aborted && closed_
                                       ? error_code(Error::closed)
                                       : ec,
                                   whole};
            }
            continue;
        }
        // Move past what went out.
        auto left = static_cast<std::size_t>(n);
        while (next < units.size() && left >= units[next].size() - offset) {
            left -= units[next].size() - offset;
            offset = 0;
            ++next;
            ++whole;
        }
        offset += left;
    }
    co_return IoResult{error_code{}, units.size()};
}

}  // namespace vantu::asiox
