#include "clientcore/endpoint_cache.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "asiox/small_file.hpp"
#include "asiox/wait.hpp"
#include "clientcore/device.hpp"
#include "clientcore/errors.hpp"
#include "clientcore/files.hpp"
#include "diag/diag.hpp"
#include "proto/addr.hpp"
#include "proto/errors.hpp"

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

asio::awaitable<void> runResolve(std::shared_ptr<asio::ip::tcp::resolver> resolver,
                                 std::shared_ptr<asiox::Event> done,
                                 std::shared_ptr<boost::system::result<Addresses>> out,
                                 std::string host) {
    auto [ec, results] = co_await resolver->async_resolve(
        host, "0", asio::ip::resolver_base::numeric_service, asiox::use_nothrow);
    if (ec) {
        *out = ec;
    } else {
        Addresses found;
        for (const auto& entry : results) {
            found.push_back(entry.endpoint().address());
        }
        *out = std::move(found);
    }
    done->set();
}

asio::awaitable<boost::system::result<Addresses>> systemResolve(asiox::Context ctx,
                                                                std::string host) {
    const auto& ex = ctx.executor();
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
    auto done = std::make_shared<asiox::Event>();
    auto out = std::make_shared<boost::system::result<Addresses>>(Addresses{});
    asio::co_spawn(ex, runResolve(resolver, done, out, host), asiox::Rethrow());
    auto ready = [&done] { return done->isSet(); };
    co_await asiox::waitUntil(ready, asiox::Sources(&done->notifier()), asiox::Stops(ctx));
    if (!done->isSet()) {
        const error_code err = ctx.err();
        co_return err ? err : make_error_code(asiox::Error::canceled);
    }
    co_return *out;
}

// Runs the resolver to its end, however late, and leaves the answer for whoever still waits.
asio::awaitable<void> callResolver(ResolveEndpoint resolve, asiox::Context ctx, std::string host,
                                   std::shared_ptr<asiox::Event> done,
                                   std::shared_ptr<boost::system::result<Addresses>> out) {
    auto answer = co_await resolve(ctx, host);
    *out = std::move(answer);
    done->set();
}

}  // namespace

Addresses endpointAddresses(std::initializer_list<std::span<const address>> lists) {
    Addresses out;
    for (const auto& list : lists) {
        for (address a : list) {
            if (out.size() == maxEndpointAddresses) {
                return out;
            }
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

Addresses parseEndpointFile(std::string_view content) {
    Addresses words;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const auto start = content.find_first_not_of(" \t\r\n\v\f", pos);
        if (start == std::string_view::npos) {
            break;
        }
        auto end = content.find_first_of(" \t\r\n\v\f", start);
        if (end == std::string_view::npos) {
            end = content.size();
        }
        error_code ec;
        const address a =
            asio::ip::make_address(std::string(content.substr(start, end - start)), ec);
        if (!ec) {
            words.push_back(a);
        }
        pos = end;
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

std::string endpointFileName(std::string_view host) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(host.data(), host.size(), digest, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < len; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 15];
    }
    return name + ".txt";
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
    const Addresses cached = state(host).good;
    error_code last;

    if (!cached.empty()) {
        log.info("endpoint_cache_hit", {{"host", host}, {"address", cached.front().to_string()}});
        const asiox::Context probe = overall.withTimeout(timing_.cachedAttemptTimeout);
        const error_code ec = co_await tryAddress(probe, cached.front());
        if (!ec) {
            co_return ec;
        }
        if (proto::AdmissionCode(ec) != 0 || overall.isDone()) {
            co_return ec;
        }
        last = ec;
    }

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
            remember(host, endpointAddresses({first, candidates}), log);
            co_return ec;
        }
        if (proto::AdmissionCode(ec) != 0) {
            co_return ec;
        }
        last = ec;
    }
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
    const bool reusable = lk && (!lk->done.isSet() || now < lk->reuseTill);
    if (!reusable) {
        lk = std::make_shared<EndpointLookup>();
        state(host).lookup = lk;
        asio::co_spawn(ctx.executor(), runLookup(lk, resolve_, host, log, ctx.executor(), timing_),
                       asiox::Rethrow());
    }

    asiox::TimePoint deadline = now + timing_.endpointLookupTimeout;
    if (ctx.deadline() != asiox::noDeadline) {
        deadline = std::min(deadline, ctx.deadline());
    }
    auto ready = [&lk] { return lk->done.isSet(); };
    const asiox::WaitStatus st = co_await asiox::waitUntil(
        ready, asiox::Sources(&lk->done.notifier()), asiox::Stops(ctx), deadline);
    if (!lk->done.isSet()) {
        error_code err = ctx.err();
        if (!err) {
            err = st.kind == asiox::WaitStatus::timedOut
                      ? make_error_code(asiox::Error::deadlineExceeded)
                      : make_error_code(asiox::Error::canceled);
        }
        co_return std::pair<Addresses, error_code>(Addresses{}, err);
    }
    co_return std::pair<Addresses, error_code>(lk->addresses, lk->err);
}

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
    lk->reuseTill = asiox::Clock::now() + timing.endpointLookupReuse;
    lk->done.set();
}

void EndpointCache::remember(const std::string& host, const Addresses& good,
                             const diag::Logger& log) {
    EndpointState& st = state(host);
    if (st.good == good) {
        return;
    }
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
    auto fd = detail::createTemp(dir_, ".endpoint-", tmp);
    if (!fd) {
        return fd.error().code;
    }
    if (auto written = detail::writeAndClose(*fd, tmp, formatEndpointFile(addresses), false);
        !written) {
        ::unlink(tmp.c_str());
        return written.error().code;
    }
    const std::string target = dir_ + "/" + endpointFileName(host);
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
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
