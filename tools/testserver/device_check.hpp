#pragma once

#include "proto/proto.hpp"
#include "testserver/config.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace vantu::testserver {

/// The outcome of `CheckDeviceProof`.
struct DeviceCheck {
    ProofVerdict verdict = ProofVerdict::Absent;
    int version = 0;
    std::string name;
    std::string os;
};

/// Checks the device proof a client hello carries after its fixed part: the layout (version,
/// key and signature lengths, key, signature, then the name, and for version 2 the name's
/// length byte and the OS text), and the ECDSA P-256 / SHA-256 signature, by the DER public
/// key in the proof, over the message the client signs for this pair: the version's label,
/// the session id, the up-leg salt, the down-leg salt, then the name (version 1) or the
/// name's length, the name and the OS text (version 2). An empty `proof` is `Absent`.
DeviceCheck CheckDeviceProof(std::span<const std::uint8_t> proof,
                             std::span<const std::uint8_t, proto::SessionIDLen> sessionID,
                             std::span<const std::uint8_t, proto::SaltLen> up,
                             std::span<const std::uint8_t, proto::SaltLen> down);

}  // namespace vantu::testserver
