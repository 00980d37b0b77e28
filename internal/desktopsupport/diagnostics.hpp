#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "desktopsupport/http.hpp"
#include "desktopsupport/report.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::desktopsupport {

/// Time one probe has for its name lookup and its check together.
inline constexpr std::chrono::seconds probeTimeout{5};
/// Time the upload of a report has.
inline constexpr std::chrono::seconds sendTimeout{8};
/// Largest receipt read from the service, in bytes.
inline constexpr std::size_t maxReceiptBytes = 1024;
/// Most events a report keeps: the latest ones.
inline constexpr std::size_t keptEvents = 10;
inline constexpr std::string_view diagnosticsPath = "/api/desktop/diagnostics";

/// `Collect`: measures the machine's network situation: the interfaces that are up, the
/// public address, a probe of each well-known site and, for an access link, a probe of the
/// user's tunnel server; all of them at once. Never fails: every problem is an outcome in the
/// report. The access link only gives the key id and the server; it is not copied.
asio::awaitable<Report> Collect(asiox::Context ctx, CollectRequest req);

/// `SendReport`: validates `report` and uploads it to the service at `baseURL`.
asio::awaitable<boost::system::result<SendResult>> SendReport(asiox::Context ctx,
                                                              DirectClient client,
                                                              std::string baseURL, Report report);

/// `classify`: the outcome word of a probe step that ended with `ec` under the probe's
/// context `limit`: "ok", "timeout", "not_found", "connection_reset", "connection_refused",
/// "network_unreachable" or "error".
std::string classify(const error_code& ec, const asiox::Context& limit);

/// The events a report keeps: of the last ten, those of the event shape, in order.
std::vector<std::string> acceptedEvents(const std::vector<std::string>& events);

/// Network interfaces that are up and not loopback.
int countInterfaces();

}  // namespace vantu::desktopsupport
