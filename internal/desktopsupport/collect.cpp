/*
 * Builds a diagnostics report by running network probes as concurrent tasks. Collect fills the
 * plain fields, then spawns the public-address task, one task for each probe host and, when the
 * key names a server, one for that server. Site and server tasks go through runProbe, which looks
 * the name up once, connects to the addresses found and turns the outcomes into words with
 * classify. Tasks share the report through a Collection, each writing its own part, and Collect
 * returns it only after all have finished.
 */
#include "asiox/errors.hpp"
#include "asiox/task_group.hpp"
#include "asiox/tcp_stream.hpp"
#include "clientcore/endpoint_cache.hpp"
#include "config/key.hpp"
#include "desktopsupport/diagnostics.hpp"
#include "desktopsupport/patterns.hpp"
#include "desktopsupport/publicip.hpp"
#include "desktopsupport/resolver.hpp"
#include "diag/diag.hpp"
#include "proto/key.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/error.hpp>

#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <set>

namespace vantu::desktopsupport {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

using Addresses = std::vector<asio::ip::address>;

constexpr std::size_t maxProbeAddresses = 8;

constexpr std::string_view buildArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

// What the probe checks once the name resolved.
struct Check {
    enum Kind { site, tunnelServer } kind = site;
    // The tunnel server's "host:port".
    std::string address;
};

// The report that the tasks of one collection fill, each its own member or slot.
struct Collection {
    Report report;
};

std::int64_t millisSince(asiox::TimePoint start) {
    return duration_cast<milliseconds>(asiox::Clock::now() - start).count();
}

// Connects to the addresses that the probe's lookup found, in their order, rather than
// looking the name up again: the check then reaches what the report lists, and the loop's
// resolver, which answers one lookup at a time, never holds one probe up behind another.
asio::awaitable<transport::ConnResult> dialFound(asiox::Context ctx, Addresses found,
                                                 std::string address) {
    const auto split = textx::splitHostPort(address);
    if (!split) {
        co_return split.error();
    }
    const std::string port(split->port);
    // This is the result when the address list is empty; otherwise the error of the last failed
    // attempt replaces it.
    error_code last = asio::error::host_not_found;
    for (const auto& ip : found) {
        const std::string target = textx::joinHostPort(ip.to_string(), port);
        auto conn = co_await transport::dialTCP(ctx, "tcp", target, probeTimeout);
        // Besides success, a finished context ends the loop, because further addresses could not
        // be tried within the probe's time.
        if (conn || ctx.isDone()) {
            co_return conn;
        }
        last = conn.error();
    }
    co_return last;
}

transport::DialFunc dialerOf(Addresses found) {
    // The list is copied on each call, so the client can dial more than once. The network argument
    // is ignored, and of the address only the port is used.
    return [found = std::move(found)](const asiox::Context& ctx, const std::string&,
                                      const std::string& address) {
        return dialFound(ctx, found, address);
    };
}

asio::awaitable<error_code> checkSite(asiox::Context ctx, Addresses found, std::string host,
                                      Probe* probe) {
    const DirectClient client(dialerOf(std::move(found)));
    Request head;
    head.Method = http::verb::head;
    // The URL keeps the host name although the dialer connects to addresses already found.
    head.URL = "https://" + host + "/";
    auto answer = co_await client.Do(ctx, std::move(head), 0);
    if (!answer) {
        co_return answer.error();
    }
    // An answer with an error status still counts as a successful check; the status is recorded
    // for the report.
    probe->httpStatus = answer->Status;
    co_return error_code{};
}

// Being able to connect is the whole test: nothing is sent here before the connection is closed.
asio::awaitable<error_code> checkTunnelServer(asiox::Context ctx, Addresses found,
                                              std::string address, Probe* probe) {
    auto conn = co_await dialFound(ctx, std::move(found), std::move(address));
    if (!conn) {
        co_return conn.error();
    }
    // The peer address is extra information. If the stream is of another type or its endpoint
    // cannot be read, the field stays unset and the check still succeeds.
    if (auto* tcp = dynamic_cast<asiox::TcpStream*>(conn->get())) {
        error_code ec;
        const auto remote = tcp->socket().remote_endpoint(ec);
        if (!ec) {
            probe->peer = remote.address().to_string();
        }
    }
    (*conn)->close();
    co_return error_code{};
}

// `runProbe`: the lookup, then the check only when the lookup went well.
asio::awaitable<Probe> runProbe(asiox::Context ctx, std::string host, Check check) {
    Probe probe;
    probe.host = host;
    // This word remains in the report when the lookup fails and no check runs.
    probe.response = "skipped";
    // One deadline covers both steps: a lookup that takes 3 of the 5 seconds leaves 2 for the
    // check.
    const asiox::Context limit = ctx.withTimeout(probeTimeout);

    const auto lookupStart = asiox::Clock::now();
    auto found = co_await lookupHostConcurrently(limit, host);
    probe.dnsMs = millisSince(lookupStart);
    probe.dns = classify(found ? error_code() : found.error(), limit);
    if (probe.dns != "ok") {
        co_return probe;
    }
    for (const auto& a : *found) {
        // The cap applies only to the listed addresses; the check below receives the complete
        // list. Listing comes first because the check moves that list away.
        if (probe.ips.size() == maxProbeAddresses) {
            break;
        }
        probe.ips.push_back(a.to_string());
    }

    const auto checkStart = asiox::Clock::now();
    error_code ec;
    if (check.kind == Check::site) {
        ec = co_await checkSite(limit, std::move(*found), host, &probe);
    } else {
        ec = co_await checkTunnelServer(limit, std::move(*found), check.address, &probe);
    }
    probe.responseMs = millisSince(checkStart);
    probe.response = classify(ec, limit);
    co_return probe;
}

asio::awaitable<void> publicIPTask(asiox::Context ctx, DirectClient client,
                                   std::shared_ptr<Collection> c) {
    c->report.publicIp = co_await PublicIP(ctx, client);
}

asio::awaitable<void> siteTask(asiox::Context ctx, std::shared_ptr<Collection> c,
                               std::size_t slot) {
    const Check check{Check::site, {}};
    c->report.sites[slot] = co_await runProbe(ctx, std::string(probeHosts[slot]), check);
}

asio::awaitable<void> tunnelServerTask(asiox::Context ctx, std::shared_ptr<Collection> c,
                                       std::string host, std::string address) {
    const Check check{Check::tunnelServer, std::move(address)};
    Probe probe = co_await runProbe(ctx, host, check);
    // The cached addresses are added whatever the probe's outcome, so a report with a failed
    // lookup can still show them.
    for (const auto& a : clientcore::NewDesktopEndpointCache()->CachedAddresses(host)) {
        probe.cached.push_back(a.to_string());
    }
    c->report.vpn = std::move(probe);
}

}  // namespace

std::string classify(const error_code& ec, const asiox::Context& limit) {
    if (!ec) {
        return "ok";
    }
    std::string reason = diag::Class(ec);
    // The deadline is tested before the specific reasons because an operation cut off by it may
    // end with some other error. A step that succeeded has already returned "ok", even if the
    // deadline has passed since.
    if (limit.err() == asiox::Error::deadlineExceeded || reason == "timeout") {
        return "timeout";
    }
    if (ec == asio::error::host_not_found) {
        return "not_found";
    }
    if (reason == "connection_reset" || reason == "connection_refused" ||
        reason == "network_unreachable") {
        return reason;
    }
    return "error";
}

std::vector<std::string> acceptedEvents(const std::vector<std::string>& events) {
    std::vector<std::string> kept;
    // The window is cut before the filter. Of 12 events, indexes 2 to 11 are looked at; if 3 of
    // them do not match, 7 are kept, and older events do not fill the gap.
    const std::size_t from = events.size() > keptEvents ? events.size() - keptEvents : 0;
    for (std::size_t i = from; i < events.size(); ++i) {
        if (matchesEvent(events[i])) {
            kept.push_back(events[i]);
        }
    }
    return kept;
}

int countInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return 0;
    }
    // getifaddrs gives an entry per address, so an interface with IPv4 and IPv6 appears more than
    // once. The set counts each name once.
    std::set<std::string> up;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_LOOPBACK) == 0) {
            up.insert(i->ifa_name);
        }
    }
    ::freeifaddrs(list);
    return static_cast<int>(up.size());
}

asio::awaitable<Report> Collect(asiox::Context ctx, CollectRequest req) {
    auto c = std::make_shared<Collection>();
    Report& r = c->report;
    r.platform = "darwin";
    r.arch = buildArch();
    r.version = std::move(req.version);
    r.os = std::move(req.os);
    r.mode = std::move(req.mode);
    r.protocol = std::move(req.protocol);
    r.state = std::move(req.state);
    r.interfaces = countInterfaces();
    // The slots must exist before the site tasks start, since each task assigns to its slot by
    // index.
    r.sites.resize(probeHosts.size());
    r.events = acceptedEvents(req.events);

    // Every client of the collection shares the process's TLS settings, loaded once.
    asiox::TaskGroup tasks(ctx.executor());
    tasks.spawn(publicIPTask(ctx, DirectClient(), c));
    for (std::size_t i = 0; i < probeHosts.size(); ++i) {
        tasks.spawn(siteTask(ctx, c, i));
    }
    // An unparsable key or a bare key without a host adds neither a key id nor a server probe, and
    // the rest of the report is still collected.
    if (auto key = config::ParseClientKey(req.key); key && !key->Host.empty()) {
        r.keyId = proto::KeyHint(key->PSK);
        // Endpoint knows only "video" and "http-chunked"; for another protocol the report keeps
        // the key id but has no server probe.
        if (auto address = key->Endpoint(r.protocol)) {
            tasks.spawn(tunnelServerTask(ctx, c, key->Host, std::move(*address)));
        }
    }
    // The report may be moved out only after this wait, because running tasks still write into it.
    co_await tasks.wait();
    co_return std::move(c->report);
}

}  // namespace vantu::desktopsupport
