#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "asiox/context.hpp"
#include "proto/addr.hpp"
#include "transport/transport.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

/// Whether well-known sites can be reached through the tunnel.
namespace vantu::sitecheck {

using namespace std::chrono_literals;

/// The sites checked, in report order: a photo-sharing network, a video host, a social
/// network, a messenger's web site and a second social network.
extern const std::array<std::string_view, 5> hosts;

/// Limit of one whole check.
inline constexpr asiox::Clock::duration Deadline = 5s;

/// How one site fared.
inline constexpr std::string_view KindAnswered = "answered";
inline constexpr std::string_view KindTimeout = "timeout";
inline constexpr std::string_view KindError = "error";

/// Makes the check's connections: (context, network, "host:port").
using Dial = transport::DialFunc;
/// Gives a hold on the tunnel back.
using Release = std::function<void()>;
/// Keeps the tunnel available until the returned release is called.
using HoldFunc =
    std::function<asio::awaitable<boost::system::result<Release>>(const asiox::Context&)>;
/// Opens a tunnel stream to a destination.
using OpenFunc =
    std::function<asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>>(
        const asiox::Context&, proto::Addr)>;
/// Receives one result: the host, the milliseconds until its answer (0 unless answered) and
/// the kind. Never called concurrently.
using ReportFunc =
    std::function<void(const std::string& host, std::int64_t ms, std::string_view kind)>;

/// Holds the tunnel, fetches the front page of every site over HTTPS at once (through `dial`,
/// certificates checked against the system's trust store, no redirect followed, any answer
/// counting) and reports one result per site as it arrives, all within `deadline`. A hold
/// that fails reports every site as an error in list order, unless `ctx` has ended.
/// Cancellation: cancelling `ctx` ends the check; results that come after are not reported.
asio::awaitable<void> Run(asiox::Context ctx, HoldFunc hold, Dial dial, ReportFunc report,
                          asiox::Clock::duration deadline = Deadline);

/// A dial function over `open`: "host:port" (port 0 to 65535) becomes a stream to the
/// domain-name destination host, port, also when the host is written as an address.
Dial TunnelDial(OpenFunc open);

}  // namespace vantu::sitecheck
