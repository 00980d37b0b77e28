/*
 * Runs the blocking getaddrinfo on a detached thread and lets a coroutine await its end through an
 * eventfd. lookupHostConcurrently creates a Lookup shared with the thread, then waits for the
 * descriptor or the context, whichever comes first. runLookup stores its result under the mutex
 * before it writes to the eventfd, so the woken waiter finds it complete.
 */
#include "desktopsupport/resolver.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vantu::desktopsupport {
namespace {

using asio::ip::address;

// Shared by the lookup thread and the waiting task; whichever lets go last closes the
// descriptor. The thread touches nothing of the event loop: it only writes to the eventfd.
struct Lookup {
    // Guards the result fields below. The descriptor is set before the thread starts and not
    // changed afterwards.
    std::mutex mu;
    int fd = -1;
    bool finished = false;
    error_code ec;
    std::vector<address> addresses;

    ~Lookup() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// EAI_SYSTEM means that the cause is in errno, hence the second argument. Codes without an Asio
// counterpart keep their value in the getaddrinfo category.
error_code lookupError(int rc, int savedErrno) {
    namespace e = asio::error;
    switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return e::host_not_found;
        case EAI_AGAIN:
            return e::host_not_found_try_again;
        case EAI_FAIL:
            return e::no_recovery;
        case EAI_MEMORY:
            return e::no_memory;
        case EAI_SYSTEM:
            return error_code(savedErrno, boost::system::system_category());
        default:
            return error_code(rc, e::get_addrinfo_category());
    }
}

void runLookup(const std::shared_ptr<Lookup>& lk, const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // Saved at once, since later calls may overwrite errno.
    const int savedErrno = errno;
    std::vector<address> found;
    for (const addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
        address a;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, b.size());
            a = asio::ip::address_v4(b);
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            a = asio::ip::address_v6(b);  // no zone: reports carry plain addresses
        } else {
            continue;
        }
        // Keeps the first occurrence, and with it the resolver's order.
        if (std::find(found.begin(), found.end(), a) == found.end()) {
            found.push_back(a);
        }
    }
    if (list != nullptr) {
        ::freeaddrinfo(list);
    }
    const std::lock_guard lock(lk->mu);
    lk->ec = rc == 0 ? error_code() : lookupError(rc, savedErrno);
    lk->addresses = std::move(found);
    lk->finished = true;
    // An eventfd takes an eight-byte count; any non-zero value makes it readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(lk->fd, &one, sizeof one);
}

}  // namespace

asio::awaitable<boost::system::result<std::vector<address>>> lookupHostConcurrently(
    asiox::Context ctx, std::string host) {
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    auto lk = std::make_shared<Lookup>();
    lk->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The stream descriptor closes the duplicate and Lookup closes the original, so the thread can
    // still write after the waiter has gone.
    const int waitFd = lk->fd < 0 ? -1 : ::dup(lk->fd);
    if (waitFd < 0) {
        co_return error_code(errno, boost::system::system_category());
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor ready(ex, waitFd);
    // Starting a thread throws when the system can't provide one; that becomes an ordinary error
    // result.
    try {
        std::thread(runLookup, lk, std::move(host)).detach();
    } catch (const std::system_error& e) {
        co_return e.code();
    }

    using namespace asio::experimental::awaitable_operators;
    auto readable = ready.async_wait(asio::posix::descriptor_base::wait_read, asiox::use_nothrow);
    auto r = co_await (std::move(readable) || ctx.done());
    // Index 1 is the context. The thread's own share keeps Lookup alive until the lookup returns.
    if (r.index() == 1) {
        co_return ctx.err();
    }
    const std::lock_guard lock(lk->mu);
    // The wait ended without a result, so its own error is returned.
    if (!lk->finished) {
        co_return std::get<0>(std::get<0>(r));
    }
    if (lk->ec) {
        co_return lk->ec;
    }
    co_return lk->addresses;
}

}  // namespace vantu::desktopsupport
