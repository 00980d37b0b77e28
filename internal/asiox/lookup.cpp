/*
 * Resolves a host name in a separate task while the caller waits with stops and a deadline. The
 * task fills a shared record and then sets its event; the caller turns the way its wait ended into
 * addresses or an error.
 */
#include "asiox/lookup.hpp"

#include "asiox/errors.hpp"
#include "asiox/event.hpp"
#include "asiox/sleep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

namespace vantu::asiox {
namespace {

// What the lookup task fills in; shared with the waiter, which may be gone by then.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex) {}
    asio::ip::tcp::resolver resolver;
    // Starts as an empty list, not an error, because runLookup appends through it.
    boost::system::result<Addresses> answer = Addresses{};
    Event done;
};

asio::awaitable<void> runLookup(std::shared_ptr<Lookup> lookup, std::string host) {
    auto [ec, results] = co_await lookup->resolver.async_resolve(
        host, "0", asio::ip::resolver_base::numeric_service, use_nothrow);
    if (ec) {
        lookup->answer = ec;
    } else {
        for (const auto& entry : results) {
            lookup->answer->push_back(entry.endpoint().address());
        }
    }
    // Must come last: once the event is set, the waiter may move the answer out.
    lookup->done.set();
}

}  // namespace

asio::awaitable<boost::system::result<Addresses>> lookupHost(std::string host, Stops stops,
                                                             TimePoint deadline) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The task holds a second reference, so the resolver and event outlive a caller that returns
    // early at a stop or deadline.
    auto lookup = std::make_shared<Lookup>(ex);
    // The lookup reports its errors as values; an exception out of it is a programming error.
    asio::co_spawn(ex, runLookup(lookup, std::move(host)), Rethrow());
    auto ready = [&lookup] { return lookup->done.isSet(); };
    const WaitStatus st =
        co_await waitUntil(ready, Sources(&lookup->done.notifier()), stops, deadline);
    switch (st.kind) {
        case WaitStatus::ok:
            co_return std::move(lookup->answer);
        case WaitStatus::stopped:
            co_return st.stop.err();
        case WaitStatus::timedOut:
            co_return error_code(Error::ioTimeout);
        case WaitStatus::cancelled:
            break;
    }
    // Only a cancelled wait gets here; the other outcomes return inside the switch.
    co_return error_code(asio::error::operation_aborted);
}

}  // namespace vantu::asiox
