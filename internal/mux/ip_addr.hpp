#pragma once

#include "proto/addr.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include <cstdint>
#include <optional>

namespace vantu::mux {

/// An IPv4-mapped IPv6 address as IPv4; any other address as it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

/// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopback(const boost::asio::ip::address& a);

/// The protocol address of an IP address and port: `AddrIPv4` with 4 bytes for IPv4 and for
/// IPv4-mapped IPv6 (peers see one form of an IPv4 address), `AddrIPv6` with 16 bytes
/// otherwise. A scope id has no place on the wire and is dropped.
proto::Addr ToAddr(const boost::asio::ip::address& ip, std::uint16_t port);

/// `ToAddr` of an endpoint's address and port.
template <class Protocol>
proto::Addr ToAddr(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
    return ToAddr(ep.address(), ep.port());
}

/// The IP address `a` names, IPv4-mapped bytes as IPv4; nothing for a host name or for bytes
/// that are neither 4 nor 16 long.
std::optional<boost::asio::ip::address> ToIP(const proto::Addr& a);

}  // namespace vantu::mux
