#pragma once

#include "textx/errors.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantu::textx {

/// The two halves of "host:port"; views into the text that was split.
struct HostPort {
    std::string_view host;
    std::string_view port;
};

/// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon; the brackets,
/// which an IPv6 literal needs, are removed. Neither half is checked further: the host and
/// the port may be empty, and the port need not be a number. Fails with an `AddressError`
/// when there is no port, when a host without brackets holds a colon, or when a bracket is
/// missing or out of place.
boost::system::result<HostPort> splitHostPort(std::string_view hostport) noexcept;

/// "host:port", with the host in brackets when it holds a colon (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

/// A decimal port from 0 to 65535: one or more ASCII digits and nothing else.
bool parsePort(std::string_view text, std::uint16_t& port) noexcept;

/// A host (a view into the split text) and its numeric port.
struct HostAndPort {
    std::string_view host;
    std::uint16_t port = 0;
};

/// `splitHostPort`, then `parsePort` of the port, which fails with `AddressError::badPort`:
/// the form of every address that is dialled or listened on.
boost::system::result<HostAndPort> splitHostPortNumber(std::string_view hostport) noexcept;

}  // namespace vantu::textx
