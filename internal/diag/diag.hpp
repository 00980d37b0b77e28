#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace vantu::diag {

/// The build identifier stamped on every event line: the configured build version, else the
/// source revision recorded when the build was configured, else "unknown".
std::string Build();

/// A pair's pseudonym for log lines: HMAC-SHA256 keyed with `psk` over `PairIDLabel` and the
/// session id, first 8 bytes as 16 lower-case hex digits. Groups the lines of one pair without
/// revealing its session id.
std::string ID(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> session);

/// The label that `ID` puts before the session id: "vantu-pairid-v1" and one zero byte.
inline constexpr std::uint8_t PairIDLabel[16] = {'v', 'a', 'n', 't', 'u', '-', 'p', 'a',
                                                 'i', 'r', 'i', 'd', '-', 'v', '1', 0};

/// The short error class that failure events carry as "reason": a package's own diagnostic
/// reason, "shutdown", "canceled", "timeout", "eof", "connection_reset",
/// "connection_refused", "network_unreachable", "connection_closed", "dns_error" or
/// "io_or_protocol_error".
std::string Class(const boost::system::error_code& ec);

}  // namespace vantu::diag
