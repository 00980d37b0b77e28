#pragma once

#include "asiox/context.hpp"
#include "mux/mux.hpp"
#include "proto/codec.hpp"
#include "proto/device.hpp"
#include "secureconn/secureconn.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantu::mux {

/// The payload of a HELLO frame.
struct Hello {
    std::uint8_t Version = proto::Version;
    proto::SessionID SessionID{};
    proto::Role Role = proto::RoleUp;
    std::uint32_t Caps = 0;
    std::vector<std::uint8_t> Extra;

    /// Appends the wire form: version, session id, role, caps (big-endian), extra.
    void AppendPayload(std::vector<std::uint8_t>& b) const;
};

/// Reads a hello of at least 22 bytes; anything shorter is a protocol violation.
boost::system::result<Hello> ParseHello(std::span<const std::uint8_t> payload);

/// Encodes one frame into a fresh buffer and writes it as one record.
asio::awaitable<error_code> writeHandshakeFrame(secureconn::Writer& w, const proto::Frame& f);

/// Reads one record that must hold exactly one frame on stream 0 with flags 0: the server's
/// hello with the expected role, or an RST carrying an admission code.
asio::awaitable<boost::system::result<Hello>> readHello(secureconn::Reader& r, proto::Role role);

/// Proves the device (when there is one), sends the client hello and reads the answer;
/// returns the agreed capabilities.
asio::awaitable<boost::system::result<std::uint32_t>> clientAdmission(
    secureconn::Reader& r, secureconn::Writer& w, const SessionID& sid,
    const proto::DeviceSigner* device, std::uint32_t caps);

/// What a successful handshake leaves for the new pair.
struct Handshake {
    secureconn::Writer send;
    secureconn::Reader recv;
    std::uint32_t caps = 0;
};

/// The whole client side of a pair handshake on two freshly dialled legs. Ending `ctx`
/// closes both legs while it runs; both legs share one deadline (`timeout`, or the context's
/// earlier one). Any failure closes both legs.
asio::awaitable<boost::system::result<Handshake>> handshake(
    const asiox::Context& ctx, const Leg& up, const Leg& down, std::span<const std::uint8_t> psk,
    const proto::DeviceSigner* device, std::uint32_t caps, const SessionID& sid,
    asiox::Clock::duration timeout);

}  // namespace vantu::mux
