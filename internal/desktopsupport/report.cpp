/*
 * Translates diagnostics requests, probes, reports and receipts between JSON and structs, and
 * decides whether a report keeps its rules. The decodeValue overloads hand decodeRecord a table of
 * names and members and apply no value rules of their own; the toJSON overloads add members one by
 * one in a fixed order. Report::valid then applies the patterns, ranges and word lists, and calls
 * validProbe for the VPN probe and for each site. The address checks all go through parseIP, so
 * one spelling rule holds for local, public, peer and probe addresses.
 */
#include "desktopsupport/report.hpp"

#include "config/key.hpp"
#include "desktopsupport/patterns.hpp"
#include "textx/big_endian.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace vantu::desktopsupport {
namespace {

using R = Report;
using P = Probe;

// Applies to a probe's resolved and cached addresses separately, so a probe may hold eight of
// each.
constexpr std::size_t maxProbeAddresses = 8;
// Inclusive, and applied to the lookup time and the response time on their own: 5500 passes, 5501
// fails.
constexpr std::int64_t maxProbeMs = 5500;
constexpr std::int64_t maxInterfaces = 1024;
constexpr std::size_t maxLocal = 16;
constexpr std::size_t maxEvents = 10;

// A lookup result must be one of these. A response may also be "skipped", which validProbe adds
// itself so that the lookup can't claim it.
constexpr std::string_view outcomes[] = {"ok",
                                         "timeout",
                                         "not_found",
                                         "error",
                                         "network_unreachable",
                                         "connection_reset",
                                         "connection_refused"};
// Compared exactly, so a new connection state must be added here or reports that carry it are
// refused.
constexpr std::string_view states[] = {"off",
                                       "connecting",
                                       "connected",
                                       "dormant",
                                       "waking",
                                       "reconnecting",
                                       "unreachable",
                                       "subscription_invalid",
                                       "device_required",
                                       "device_limit",
                                       "device_revoked",
                                       "disconnecting",
                                       "restore",
                                       "loading"};

// N is deduced from the array, so a word list can grow without a count to keep in step.
template <std::size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// An address parsed the way reports spell them: no zone, IPv4 in four plain decimal parts.
struct ParsedIP {
    // Tells how many bytes count: four when true, sixteen when false. An IPv4-mapped IPv6 address
    // keeps false here.
    bool v4 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

// Tries IPv4 first, then IPv6, and gives nullopt for text that is neither.
std::optional<ParsedIP> parseIP(std::string_view s) {
    if (s.empty() || s.size() > 64 || s.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a string_view doesn't promise; the length check
    // above bounds this copy.
    const std::string text(s);
    ParsedIP ip;
    if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
        ip.v4 = true;
        return ip;
    }
    // Success fills all sixteen bytes, so nothing from the failed IPv4 attempt can remain.
    if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
        return ip;
    }
    return std::nullopt;
}

bool validPrefix(std::string_view s) {
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const auto ip = parseIP(s.substr(0, slash));
    const std::string_view bits = s.substr(slash + 1);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    // The number must fill the whole rest: "24x" leaves end before the x and fails. "0" passes but
    // "024" doesn't, so each length has one spelling. The test of ip must come before it is
    // dereferenced below.
    if (!ip || bits.empty() || ec != std::errc() || end != bits.data() + bits.size() ||
        (bits.size() > 1 && bits[0] == '0')) {
        return false;
    }
    return n <= (ip->v4 ? 32u : 128u);
}

// True for an empty list, so optional lists need no case of their own.
bool allOf(const std::vector<std::string>& items, bool (*rule)(std::string_view)) {
    return std::all_of(items.begin(), items.end(),
                       [rule](const std::string& s) { return rule(s); });
}

// Gives an empty array, not null, for an empty list; a probe's "ips" relies on that.
json::array strings(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) {
        a.emplace_back(s);
    }
    return a;
}

}  // namespace

error_code decodeValue(const json::value& v, CollectRequest& out, Strictness mode) {
    using C = CollectRequest;
    return decodeRecord(
        v, out, mode, Field<C, std::string>{"version", &C::version},
        Field<C, std::string>{"os", &C::os}, Field<C, std::string>{"mode", &C::mode},
        Field<C, std::string>{"protocol", &C::protocol}, Field<C, std::string>{"state", &C::state},
        Field<C, std::string>{"key", &C::key},
        Field<C, std::vector<std::string>>{"events", &C::events});
}

// Takes "peer" and "cached" for any probe. That they belong to the VPN probe alone is enforced
// later, in Report::valid.
error_code decodeValue(const json::value& v, Probe& out, Strictness mode) {
    using S = std::string;
    using L = std::vector<std::string>;
    using I = std::int64_t;
    return decodeRecord(v, out, mode, Field<P, S>{"host", &P::host}, Field<P, L>{"ips", &P::ips},
                        Field<P, I>{"dnsMs", &P::dnsMs}, Field<P, S>{"dns", &P::dns},
                        Field<P, I>{"responseMs", &P::responseMs},
                        Field<P, S>{"response", &P::response},
                        Field<P, I>{"httpStatus", &P::httpStatus}, Field<P, S>{"peer", &P::peer},
                        Field<P, L>{"cached", &P::cached});
}

// The names are the ones toJSON(const Report&) writes; a member added or renamed in one must
// change in the other for a report to be read back whole.
error_code decodeValue(const json::value& v, Report& out, Strictness mode) {
    using S = std::string;
    using L = std::vector<std::string>;
    return decodeRecord(
        v, out, mode, Field<R, S>{"platform", &R::platform}, Field<R, S>{"arch", &R::arch},
        Field<R, S>{"version", &R::version}, Field<R, S>{"os", &R::os},
        Field<R, S>{"mode", &R::mode}, Field<R, S>{"protocol", &R::protocol},
        Field<R, S>{"state", &R::state}, Field<R, S>{"keyId", &R::keyId},
        Field<R, std::int64_t>{"interfaces", &R::interfaces}, Field<R, L>{"local", &R::local},
        Field<R, S>{"publicIp", &R::publicIp}, Field<R, std::optional<Probe>>{"vpn", &R::vpn},
        Field<R, std::vector<Probe>>{"sites", &R::sites}, Field<R, L>{"events", &R::events});
}

error_code decodeValue(const json::value& v, Receipt& out, Strictness mode) {
    return decodeRecord(v, out, mode, Field<Receipt, std::string>{"id", &Receipt::id});
}

// Must stand before the Report overload, which calls it, as the header doesn't declare it. "ips"
// is written even when empty, while "peer" and "cached" are left out.
json::value toJSON(const Probe& p) {
    json::object o;
    o["host"] = p.host;
    o["ips"] = strings(p.ips);
    o["dnsMs"] = p.dnsMs;
    o["dns"] = p.dns;
    o["responseMs"] = p.responseMs;
    o["response"] = p.response;
    // 0 means that no HTTP status was obtained; validProbe accepts it for the same reason.
    if (p.httpStatus != 0) {
        o["httpStatus"] = p.httpStatus;
    }
    if (!p.peer.empty()) {
        o["peer"] = p.peer;
    }
    if (!p.cached.empty()) {
        o["cached"] = strings(p.cached);
    }
    return o;
}

// Boost.JSON objects keep insertion order, so the order of these statements is the order of the
// output.
json::value toJSON(const Report& r) {
    json::object o;
    o["platform"] = r.platform;
    o["arch"] = r.arch;
    o["version"] = r.version;
    o["os"] = r.os;
    o["mode"] = r.mode;
    o["protocol"] = r.protocol;
    o["state"] = r.state;
    if (!r.keyId.empty()) {
        o["keyId"] = r.keyId;
    }
    o["interfaces"] = r.interfaces;
    if (!r.local.empty()) {
        o["local"] = strings(r.local);
    }
    if (!r.publicIp.empty()) {
        o["publicIp"] = r.publicIp;
    }
    if (r.vpn) {
        o["vpn"] = toJSON(*r.vpn);
    }
    // Written even when empty, unlike the other lists of a report.
    json::array sites;
    for (const auto& s : r.sites) {
        sites.push_back(toJSON(s));
    }
    o["sites"] = std::move(sites);
    if (!r.events.empty()) {
        o["events"] = strings(r.events);
    }
    return o;
}

// A taken report gives just "id" and a limited one just "limited"; a default result gives an empty
// object.
json::value toJSON(const SendResult& r) {
    json::object o;
    if (!r.id.empty()) {
        o["id"] = r.id;
    }
    if (r.limited) {
        o["limited"] = true;
    }
    return o;
}

bool validIP(std::string_view s) {
    return parseIP(s).has_value();
}

// Works by exclusion: an address that parses and falls in none of the ranges below counts as
// public.
bool validPublicIP(std::string_view s) {
    const auto ip = parseIP(s);
    if (!ip) {
        return false;
    }
    const auto& b = ip->bytes;
    constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = !ip->v4 && std::memcmp(b.data(), mappedPrefix, sizeof mappedPrefix) == 0;
    if (ip->v4 || mapped) {
        const std::uint32_t v = textx::loadBE32(ip->v4 ? b.data() : b.data() + 12);
        const auto in = [v](std::uint32_t net, int bits) {
            return bits == 0 || (v >> (32 - bits)) == (net >> (32 - bits));
        };
        // Unspecified, broadcast, loopback 127/8, multicast 224/4 and link-local 169.254/16.
        const bool notGlobal = v == 0 || v == 0xffffffffu || in(0x7f000000, 8) ||
                               in(0xe0000000, 4) || in(0xa9fe0000, 16);
        const bool private_ = in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16);
        const bool sharedNAT = in(0x64400000, 10);
        return !(notGlobal || private_ || sharedNAT);
    }
    // Looks at the first fifteen bytes only; the last one then tells :: from ::1.
    const bool zeroHead =
        std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
    const bool unspecified = zeroHead && b[15] == 0;
    const bool loopback = zeroHead && b[15] == 1;
    const bool multicast = b[0] == 0xff;
    // fe80::/10 ends inside the second byte, so the mask keeps its top two bits: fe80 to febf
    // match.
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    // Clearing the lowest bit makes fc and fd compare equal, which covers fc00::/7.
    const bool uniqueLocal = (b[0] & 0xfe) == 0xfc;
    return !(unspecified || loopback || multicast || linkLocal || uniqueLocal);
}

// Leaves the host unchecked, because the rule differs: the caller compares a site with the fixed
// list and a VPN host with the key host rule.
bool validProbe(const Probe& p) {
    const auto inRange = [](std::int64_t ms) { return ms >= 0 && ms <= maxProbeMs; };
    const bool outcomeOK =
        oneOf(p.dns, outcomes) && (p.response == "skipped" || oneOf(p.response, outcomes));
    return p.ips.size() <= maxProbeAddresses && p.cached.size() <= maxProbeAddresses &&
           inRange(p.dnsMs) && inRange(p.responseMs) &&
           (p.httpStatus == 0 || (p.httpStatus >= 100 && p.httpStatus <= 599)) &&
           (p.peer.empty() || validIP(p.peer)) && allOf(p.ips, validIP) &&
           allOf(p.cached, validIP) && outcomeOK;
}

// Stops at the first broken rule. List sizes are checked before their elements, which bounds the
// work on an oversized report.
bool Report::valid() const {
    if ((platform != "windows" && platform != "darwin") || (arch != "amd64" && arch != "arm64") ||
        !matchesVersion(version) || !matchesVersion(os)) {
        return false;
    }
    if ((mode != "system" && mode != "local") ||
        (protocol != "video" && protocol != "http-chunked") || !oneOf(state, states)) {
        return false;
    }
    // The exact site count also keeps the index into probeHosts within range in the last loop.
    if (interfaces < 0 || interfaces > maxInterfaces || local.size() > maxLocal ||
        sites.size() != probeHosts.size() || events.size() > maxEvents) {
        return false;
    }
    // Empty means absent for both fields, so the pattern applies only when there is a value.
    if ((!publicIp.empty() && !validPublicIP(publicIp)) ||
        (!keyId.empty() && !matchesKeyID(keyId))) {
        return false;
    }
    if (vpn && (!config::ValidKeyHost(vpn->host) || !validProbe(*vpn))) {
        return false;
    }
    const auto localOK = [](std::string_view s) { return validPrefix(s) || validIP(s); };
    if (!std::all_of(local.begin(), local.end(), localOK) || !allOf(events, matchesEvent)) {
        return false;
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const Probe& s = sites[i];
        // Sites must appear in the order of probeHosts, and only the VPN probe may carry a peer or
        // cached addresses.
        if (s.host != probeHosts[i] || !validProbe(s) || !s.peer.empty() || !s.cached.empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace vantu::desktopsupport
