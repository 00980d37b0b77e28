#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/event.hpp"
#include "diag/log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::clientcore {

using namespace std::chrono_literals;

using Addresses = std::vector<asio::ip::address>;

/// Resolves a host name to its IP addresses (both families).
using ResolveEndpoint = std::function<asio::awaitable<boost::system::result<Addresses>>(
    const asiox::Context&, const std::string& host)>;

/// Lets the pool attempt one pair through `address` within the probe context.
using TryAddressFunc =
    std::function<asio::awaitable<error_code>(const asiox::Context&, const asio::ip::address&)>;

/// Most addresses any list of the cache holds.
inline constexpr std::size_t maxEndpointAddresses = 8;
/// A cache file of this size or larger is ignored.
inline constexpr std::size_t maxEndpointFileSize = 1024;

/// The limits of `connect`; tests shorten them.
struct EndpointTiming {
    asiox::Clock::duration connectTimeout = 11s;
    asiox::Clock::duration cachedAttemptTimeout = 3s;
    asiox::Clock::duration freshAttemptTimeout = 4s;
    asiox::Clock::duration endpointLookupTimeout = 2s;
    /// A finished lookup answers further callers for this long.
    asiox::Clock::duration endpointLookupReuse = 4s;
};

/// The one filter of every address list: IPv4-mapped IPv6 becomes IPv4; unspecified,
/// multicast and zoned addresses go; duplicates go (the first stays); at most eight remain.
Addresses endpointAddresses(std::initializer_list<std::span<const asio::ip::address>> lists);

/// The addresses of a cache file's content: words that are IP addresses, filtered.
Addresses parseEndpointFile(std::string_view content);
/// A cache file's content: one canonical address per line.
std::string formatEndpointFile(const Addresses& addresses);
/// The file name of a host: SHA-256 of the name as 64 lowercase hex digits, then ".txt".
std::string endpointFileName(std::string_view host);

/// Remembers per server host name the addresses through which a pair last came up, on disk
/// across runs, and decides the order in which addresses are tried.
///
/// Thread safety: none; one event loop. Concurrent `connect` calls for one host share one
/// name lookup.
class EndpointCache {
public:
    /// `dir` empty means memory only.
    EndpointCache(std::string dir, ResolveEndpoint resolve, EndpointTiming timing = {});
    EndpointCache(const EndpointCache&) = delete;
    EndpointCache& operator=(const EndpointCache&) = delete;

    /// The addresses in the file of `host` (normalised), read from disk only.
    Addresses CachedAddresses(std::string_view host) const;

    /// Walks the addresses of `host` (already normalised): the best cached one first with a
    /// short limit, then a fresh lookup merged with the cache, until `tryAddress` succeeds or
    /// refuses admission. Remembers the address that worked.
    asio::awaitable<error_code> connect(asiox::Context ctx, std::string host, diag::Logger log,
                                        TryAddressFunc tryAddress);

    /// Makes `good` the host's remembered list and rewrites its file when it changed.
    void remember(const std::string& host, const Addresses& good, const diag::Logger& log);

    const std::string& dir() const { return dir_; }

private:
    struct EndpointLookup {
        asiox::Event done;
        Addresses addresses;
        error_code err;
        asiox::TimePoint reuseTill{};  // zero while the lookup runs
    };
    struct EndpointState {
        Addresses good;
        std::shared_ptr<EndpointLookup> lookup;
    };

    EndpointState& state(const std::string& host);
    asio::awaitable<std::pair<Addresses, error_code>> lookup(asiox::Context ctx, std::string host,
                                                             diag::Logger log);
    static asio::awaitable<void> runLookup(std::shared_ptr<EndpointLookup> lk,
                                           ResolveEndpoint resolve, std::string host,
                                           diag::Logger log, asio::any_io_executor ex,
                                           EndpointTiming timing);
    error_code save(const std::string& host, const Addresses& addresses) const;

    std::string dir_;
    ResolveEndpoint resolve_;
    EndpointTiming timing_;
    std::map<std::string, EndpointState> hosts_;
};

/// The cache over `dir` (empty: memory only) and `resolve`.
std::shared_ptr<EndpointCache> NewEndpointCache(std::string dir, ResolveEndpoint resolve);

/// The desktop cache: "vantu/server-addresses" in the user's configuration folder (memory
/// only when there is none) and the system resolver.
std::shared_ptr<EndpointCache> NewDesktopEndpointCache();

/// The system resolver. A lookup cannot be cancelled, so it runs in a task of its own and the
/// caller stops waiting when its context ends.
ResolveEndpoint SystemResolver();

}  // namespace vantu::clientcore
