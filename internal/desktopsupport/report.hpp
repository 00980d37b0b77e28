#pragma once

#include "desktopsupport/json_io.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::desktopsupport {

/// Largest report that "send" reads and uploads, in bytes.
inline constexpr std::size_t MaxReportBytes = 8192;
/// Largest collect request, in bytes.
inline constexpr std::size_t maxCollectRequestBytes = 4096;

/// The well-known sites every report probes, in this order: a social network, a
/// video-hosting site and a search engine. Reports are checked against the same list.
inline constexpr std::array<std::string_view, 3> probeHosts = {"facebook.com", "youtube.com",
                                                               "google.com"};

/// Input of "collect".
struct CollectRequest {
    std::string version;
    std::string os;
    std::string mode;
    std::string protocol;
    std::string state;
    /// The user's access link: only its key id and server are used, it never enters a report.
    std::string key;
    std::vector<std::string> events;
};

/// One reachability probe: a name lookup, then a check of the host.
struct Probe {
    std::string host;
    /// Up to 8 addresses in resolver order; written as [] when empty, never null.
    std::vector<std::string> ips;
    std::int64_t dnsMs = 0;
    std::string dns;
    std::int64_t responseMs = 0;
    std::string response;
    std::int64_t httpStatus = 0;
    std::string peer;
    std::vector<std::string> cached;
};

/// A network diagnostics report: what "collect" returns and "send" uploads.
struct Report {
    std::string platform;
    std::string arch;
    std::string version;
    std::string os;
    std::string mode;
    std::string protocol;
    std::string state;
    std::string keyId;
    std::int64_t interfaces = 0;
    std::vector<std::string> local;
    std::string publicIp;
    std::optional<Probe> vpn;
    std::vector<Probe> sites;
    std::vector<std::string> events;

    /// `valid`: every field within its rules, so that a report never carries more than the
    /// diagnostics it is meant for.
    bool valid() const;
};

/// The answer of "send".
struct SendResult {
    /// The service's receipt; empty when the report was not taken.
    std::string id;
    /// True when the service limits reports for now.
    bool limited = false;
};

/// The service's answer to an upload.
struct Receipt {
    std::string id;
};

error_code decodeValue(const json::value& v, CollectRequest& out, Strictness mode);
error_code decodeValue(const json::value& v, Probe& out, Strictness mode);
error_code decodeValue(const json::value& v, Report& out, Strictness mode);
error_code decodeValue(const json::value& v, Receipt& out, Strictness mode);

/// The report as JSON: members in their order, empty optional members left out.
json::value toJSON(const Report& r);
json::value toJSON(const SendResult& r);

/// `validIP`: an IP address without zone.
bool validIP(std::string_view s);
/// `validPublicIP`: a global unicast address (IPv4-mapped IPv6 taken as IPv4) that is neither
/// private (RFC 1918, fc00::/7) nor in the carrier-grade NAT range 100.64.0.0/10.
bool validPublicIP(std::string_view s);
/// `validProbe`: the limits and outcome words of one probe.
bool validProbe(const Probe& p);

}  // namespace vantu::desktopsupport
