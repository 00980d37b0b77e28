#pragma once

#include "asiox/asio.hpp"
#include "asiox/event.hpp"
#include "asiox/tcp_stream.hpp"
#include "proto/addr.hpp"
#include "testserver/config.hpp"

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace vantu::testserver {

/// `target` after the first mapping that matches it, or unchanged.
proto::Addr MapTarget(const std::vector<TargetMapping>& mappings, const proto::Addr& target);

/// Connects `conn` (a socket not yet open) to the stream target `target`.
///
/// Unless `allowNonLoopback`, an IP address must be a loopback address and a name must
/// resolve to loopback addresses only ("localhost" is taken as 127.0.0.1 and ::1 without
/// asking the resolver); anything else is `errTargetNotAllowed` and nothing is dialled.
/// Each resolved address is tried in turn until one connects.
///
/// Cancellation: returns "i/o timeout" at `deadline`; setting `stop` ends a lookup at once,
/// and closing `conn` ends a connect.
asio::awaitable<error_code> ConnectTarget(asiox::TcpStream& conn, const proto::Addr& target,
                                          bool allowNonLoopback, asiox::TimePoint deadline,
                                          asiox::Event& stop);

}  // namespace vantu::testserver
