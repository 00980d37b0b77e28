/*
 * Finds a working address for a host by trying remembered ones before asking DNS, and stores the
 * one that worked. A connect first probes the best remembered address, then joins or starts a
 * shared name lookup, merges both lists and probes them in order under one overall limit. Per-host
 * state lives in a map that is filled from disk on first use, and every list passes through one
 * filter. The lookup runs as its own task on shared state, so it survives the caller that started
 * it. Host names must already be normalised, and everything runs on one event loop.
 */
#include "clientcore/endpoint_cache.hpp"

#include "asiox/errors.hpp"
#include "asiox/lookup.hpp"
#include "asiox/sleep.hpp"
#include "asiox/small_file.hpp"
#include "asiox/wait.hpp"
#include "clientcore/device.hpp"
#include "clientcore/errors.hpp"
#include "clientcore/files.hpp"
#include "diag/diag.hpp"
#include "proto/addr.hpp"
#include "proto/errors.hpp"
#include "textx/hex.hpp"
#include "textx/space.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace vantu::clientcore {
namespace {

using asio::ip::address;

bool contains(const Addresses& list, const address& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
}

// Takes its arguments by value because the coroutine starts only when awaited: the lambda in
// `SystemResolver` passes references, and the copies live in the coroutine's own frame.
asio::awaitable<boost::system::result<Addresses>> systemResolve(asiox::Context ctx,
                                                                std::string host) {
    co_return co_await asiox::lookupHost(std::move(host), asiox::Stops(ctx));
}

// Runs the resolver to its end, however late, and leaves the answer for whoever still waits.
asio::awaitable<void> callResolver(ResolveEndpoint resolve, asiox::Context ctx, std::string host,
                                   std::shared_ptr<asiox::Event> done,
                                   std::shared_ptr<boost::system::result<Addresses>> out) {
    auto answer = co_await resolve(ctx, host);
    *out = std::move(answer);
    // Set only after `*out` is filled, since a waiter reads the answer as soon as it sees the
    // event.
    done->set();
}

}  // namespace

Addresses endpointAddresses(std::initializer_list<std::span<const address>> lists) {
    Addresses out;
    for (const auto& list : lists) {
        for (address a : list) {
            // The limit counts accepted addresses, so rejected ones do not use up places. Earlier
            // lists have priority: with six addresses in the first and five new ones in the
            // second, the last three are dropped.
            if (out.size() == maxEndpointAddresses) {
                return out;
            }
            // Unmapping comes before the checks, so a mapped address is judged as IPv4 and
            // recognised as a duplicate of its plain form.
            if (a.is_v6() && a.to_v6().is_v4_mapped()) {
                a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
            }
            if (a.is_unspecified() || a.is_multicast() ||
                (a.is_v6() && a.to_v6().scope_id() != 0) || contains(out, a)) {
                continue;
            }
            out.push_back(a);
        }
    }
    return out;
}

// Words that do not parse are skipped one by one, so a damaged line costs only itself and not the
// rest of the file.
Addresses parseEndpointFile(std::string_view content) {
    Addresses words;
    for (const std::string_view word : textx::fields(content)) {
        error_code ec;
        const address a = asio::ip::make_address(std::string(word), ec);
        if (!ec) {
            words.push_back(a);
        }
    }
    return endpointAddresses({words});
}

std::string formatEndpointFile(const Addresses& addresses) {
    std::string out;
    for (const auto& a : addresses) {
        out += a.to_string() + "\n";
    }
    return out;
}

// Hashing gives a name of fixed length without slashes, whatever characters the host contains.
std::string endpointFileName(std::string_view host) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(host.data(), host.size(), digest, &len, EVP_sha256(), nullptr);
    return textx::hexEncode(std::span<const std::uint8_t>(digest, len)) + ".txt";
}

EndpointCache::EndpointCache(std::string dir, ResolveEndpoint resolve, EndpointTiming timing)
    : dir_(std::move(dir)), resolve_(std::move(resolve)), timing_(timing) {}

Addresses EndpointCache::CachedAddresses(std::string_view host) const {
    if (dir_.empty()) {
        return {};
    }
    // A missing, unreadable, irregular or oversized file is simply no cache.
    const auto data = asiox::readSmallFile(
        dir_ + "/" + endpointFileName(proto::NormalizeHost(host)), maxEndpointFileSize - 1);
    if (!data) {
        return {};
    }
    return parseEndpointFile(*data);
}

// Reads the host's file the first time the host is seen, and later calls use memory alone. The
// reference stays valid while other hosts are added, because `std::map` does not move its
// elements.
EndpointCache::EndpointState& EndpointCache::state(const std::string& host) {
    auto it = hosts_.find(host);
    if (it == hosts_.end()) {
        it = hosts_.emplace(host, EndpointState{CachedAddresses(host), nullptr}).first;
    }
    return it->second;
}

asio::awaitable<error_code> EndpointCache::connect(asiox::Context ctx, std::string host,
                                                   diag::Logger log, TryAddressFunc tryAddress) {
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    const asiox::Context overall = ctx.withTimeout(timing_.connectTimeout);
    // A copy, because another `connect` for the same host may replace the list while this one is
    // suspended.
    const Addresses cached = state(host).good;
    error_code last;

    if (!cached.empty()) {
        log.info("endpoint_cache_hit", {{"host", host}, {"address", cached.front().to_string()}});
        // Derived from `overall`, so the probe ends at its own limit or the overall one, whichever
        // comes first. By default a cached probe (3 s) and a lookup (2 s) leave 6 of the 11
        // seconds for fresh attempts.
        const asiox::Context probe = overall.withTimeout(timing_.cachedAttemptTimeout);
        const error_code ec = co_await tryAddress(probe, cached.front());
        if (!ec) {
            co_return ec;
        }
        // A refused admission is the server's answer, so another address would not help. Other
        // errors fall through to DNS unless the overall time is up.
        if (proto::AdmissionCode(ec) != 0 || overall.isDone()) {
            co_return ec;
        }
        last = ec;
    }

    // A failed lookup does not end the walk: the remaining cached addresses are still tried, and
    // `lookupErr` is kept for the end.
    auto [fresh, lookupErr] = co_await lookup(overall, host, log);
    Addresses candidates = endpointAddresses({fresh, cached});
    if (!cached.empty()) {
        // A cached address that just failed goes last, and only if DNS still names it.
        std::erase(candidates, cached.front());
        if (contains(fresh, cached.front())) {
            candidates.push_back(cached.front());
        }
    }

    for (const address& candidate : candidates) {
        if (overall.isDone()) {
            break;
        }
        const asiox::Context probe = overall.withTimeout(timing_.freshAttemptTimeout);
        const error_code ec = co_await tryAddress(probe, candidate);
        if (!ec) {
            const Addresses first{candidate};
            // Puts the winner first and keeps the rest as fallbacks; the filter drops its second
            // occurrence. If B wins among C, B, A, the stored list is B, C, A.
            remember(host, endpointAddresses({first, candidates}), log);
            co_return ec;
        }
        if (proto::AdmissionCode(ec) != 0) {
            co_return ec;
        }
        last = ec;
    }
    // The latest attempt's error takes priority. The lookup error is returned only when no address
    // was tried and time remains, and it is then set, since a lookup without addresses always
    // carries an error.
    if (last) {
        co_return last;
    }
    if (overall.isDone()) {
        co_return overall.err();
    }
    co_return lookupErr;
}

asio::awaitable<std::pair<Addresses, error_code>> EndpointCache::lookup(asiox::Context ctx,
                                                                        std::string host,
                                                                        diag::Logger log) {
    const auto now = asiox::Clock::now();
    std::shared_ptr<EndpointLookup> lk = state(host).lookup;
    // A running lookup is joined. A finished one is reused until `reuseTill`, also when it failed,
    // so quick retries do not each start a new query.
    const bool reusable = lk && (!lk->done.isSet() || now < lk->reuseTill);
    if (!reusable) {
        lk = std::make_shared<EndpointLookup>();
        // Stored before this coroutine suspends, so a concurrent caller finds this lookup instead
        // of starting a second.
        state(host).lookup = lk;
        asio::co_spawn(ctx.executor(), runLookup(lk, resolve_, host, log, ctx.executor(), timing_),
                       asiox::Rethrow());
    }

    // Counted from the call, before the lookup task started above sets its own limit: a caller
    // gives up no later than the lookup does, so an abandoned lookup never passes for an answer.
    const asiox::Context bounded = ctx.withDeadline(now + timing_.endpointLookupTimeout);
    auto ready = [&lk] { return lk->done.isSet(); };
    co_await asiox::waitUntil(ready, asiox::Sources(&lk->done.notifier()), asiox::Stops(bounded));
    if (!lk->done.isSet()) {
        const error_code err = bounded.err();
        co_return std::pair<Addresses, error_code>(
            Addresses{}, err ? err : make_error_code(asiox::Error::canceled));
    }
    co_return std::pair<Addresses, error_code>(lk->addresses, lk->err);
}

// Static, with everything passed by value or shared pointer: the task touches no member and may
// finish after the cache is gone.
asio::awaitable<void> EndpointCache::runLookup(std::shared_ptr<EndpointLookup> lk,
                                               ResolveEndpoint resolve, std::string host,
                                               diag::Logger log, asio::any_io_executor ex,
                                               EndpointTiming timing) {
    log.info("endpoint_dns_lookup", {{"host", host}});
    // The lookup outlives whichever caller started it: its own limit, no caller's cancellation.
    const asiox::Context ctx =
        asiox::Context::background(ex).withTimeout(timing.endpointLookupTimeout);
    auto done = std::make_shared<asiox::Event>();
    auto out = std::make_shared<boost::system::result<Addresses>>(Addresses{});
    // The resolver gets a task of its own so that waiting can stop at the deadline. A late answer
    // lands in `out`, which both tasks own, and no longer changes `lk`.
    asio::co_spawn(ex, callResolver(resolve, ctx, host, done, out), asiox::Rethrow());
    auto ready = [&done] { return done->isSet(); };
    co_await asiox::waitUntil(ready, asiox::Sources(&done->notifier()), asiox::Stops(ctx));

    if (!done->isSet()) {
        lk->err = make_error_code(asiox::Error::deadlineExceeded);
    } else if (!*out) {
        lk->err = out->error();
    } else {
        lk->addresses = endpointAddresses({**out});
        if (lk->addresses.empty()) {
            lk->err = make_error_code(Error::errNoUsableAddresses);
        }
    }
    // The result and `reuseTill` must be in place before `done` is set, because `lookup` reads
    // them once it sees the event.
    lk->reuseTill = asiox::Clock::now() + timing.endpointLookupReuse;
    lk->done.set();
}

void EndpointCache::remember(const std::string& host, const Addresses& good,
                             const diag::Logger& log) {
    EndpointState& st = state(host);
    if (st.good == good) {
        return;
    }
    // Memory is updated before the file, so after a failed write this process still uses the new
    // list.
    st.good = good;
    if (!dir_.empty()) {
        if (const error_code ec = save(host, good)) {
            log.warn("endpoint_cache_write_failed", {{"host", host}, {"reason", diag::Class(ec)}});
            return;
        }
    }
    log.info("endpoint_cache_saved", {{"host", host}, {"addresses", good.size()}});
}

error_code EndpointCache::save(const std::string& host, const Addresses& addresses) const {
    if (auto made = detail::makeDirs(dir_); !made) {
        return made.error().code;
    }
    std::string tmp;
    // Written beside the target and renamed over it, so a reader sees the old list or the new one,
    // never a partial file. Unlike the device key, an existing file is meant to be replaced.
    auto fd = detail::createTemp(dir_, ".endpoint-", tmp);
    if (!fd) {
        return fd.error().code;
    }
    if (auto written = detail::writeAndClose(*fd, tmp, formatEndpointFile(addresses), false);
        !written) {
        ::unlink(tmp.c_str());
        return written.error().code;
    }
    // `CachedAddresses` normalises the host before hashing and this does not, so only an already
    // normalised `host` leads to the file read later.
    const std::string target = dir_ + "/" + endpointFileName(host);
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        // Built before `unlink`, which may overwrite `errno`.
        const error_code ec(errno, boost::system::generic_category());
        ::unlink(tmp.c_str());
        return ec;
    }
    return {};
}

std::shared_ptr<EndpointCache> NewEndpointCache(std::string dir, ResolveEndpoint resolve) {
    return std::make_shared<EndpointCache>(std::move(dir), std::move(resolve));
}

std::shared_ptr<EndpointCache> NewDesktopEndpointCache() {
    auto dir = clientDir();
    return NewEndpointCache(dir ? *dir + "/server-addresses" : std::string(), SystemResolver());
}

ResolveEndpoint SystemResolver() {
    return
        [](const asiox::Context& ctx, const std::string& host) { return systemResolve(ctx, host); };
}

}  // namespace vantu::clientcore
