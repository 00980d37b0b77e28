#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace vantu::desktopsupport {

/// Looks `host` up with the system resolver for both address families and returns the
/// addresses in the resolver's order, without duplicates and without IPv6 zones. A name that
/// does not exist fails with `asio::error::host_not_found`.
///
/// Each lookup runs on a thread of its own: the event loop's resolver answers one lookup at
/// a time, so probes that must time their own lookups would otherwise wait for each other.
/// A lookup cannot be cancelled; when `ctx` ends first the caller stops waiting with the
/// context's error, and the lookup finishes unobserved.
asio::awaitable<boost::system::result<std::vector<asio::ip::address>>> lookupHostConcurrently(
    asiox::Context ctx, std::string host);

}  // namespace vantu::desktopsupport
