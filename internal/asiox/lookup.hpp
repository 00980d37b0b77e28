#pragma once

#include "asiox/asio.hpp"
#include "asiox/wait.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace vantu::asiox {

using Addresses = std::vector<asio::ip::address>;

/// Asks the system resolver for the addresses of `host`, in the resolver's order.
///
/// Cancellation: a lookup cannot be cancelled, so it runs in a task of its own and the caller
/// only stops waiting for it: when a stop is triggered (with the stop's error) or at
/// `deadline` (with "i/o timeout"). The task finishes alone and its answer is dropped.
asio::awaitable<boost::system::result<Addresses>> lookupHost(std::string host, Stops stops,
                                                             TimePoint deadline = noDeadline);

}  // namespace vantu::asiox
