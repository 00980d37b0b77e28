#pragma once

#include "proto/errors.hpp"
#include "proto/proto.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::proto {

using boost::system::result;

/// The persistent identity of an installation, proved in every pair handshake of a managed key.
/// Thread safety: implementations must allow concurrent calls; pairs sign in parallel.
class DeviceSigner {
public:
    virtual ~DeviceSigner() = default;

    /// Display name of the installation; an unusable name is replaced in the proof, not refused.
    virtual std::string Name() const = 0;
    /// The public key, 1 to 128 bytes (a DER SubjectPublicKeyInfo for the real signer).
    virtual std::vector<std::uint8_t> PublicKey() const = 0;
    /// A signature of `message`, 1 to 80 bytes; empty on failure.
    virtual std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> message) const = 0;
};

/// Wraps `signer` so that its proofs also carry `osVersion` (and become version 2 proofs).
/// Returns `signer` itself when it is null or `ValidDeviceOS(osVersion)` is false. The wrapper
/// forwards the three operations unchanged.
std::shared_ptr<DeviceSigner> WithDeviceOS(std::shared_ptr<DeviceSigner> signer,
                                           std::string osVersion);

/// True for 1 to 64 bytes of valid UTF-8 in which every character is a letter, mark, number,
/// punctuation or symbol, or the ASCII space.
bool ValidDeviceName(std::string_view name) noexcept;

/// True for "<platform> <number>" where the platform is "Android", "macOS" or "Windows" and
/// the number is at most 24 bytes of dot-separated, non-empty runs of ASCII digits.
bool ValidDeviceOS(std::string_view version) noexcept;

/// Builds the device proof for one pair: `id` is its session id, `up` and `down` the salts of
/// its up and down legs, all of which the signature covers, so a proof is good for one pair
/// only. A public key of 0 or more than 128 bytes, or a signature of 0 or more than 80 bytes,
/// gives `ErrDeviceRequired`.
result<std::vector<std::uint8_t>> DeviceProof(const DeviceSigner& device,
                                              std::span<const std::uint8_t, SessionIDLen> id,
                                              std::span<const std::uint8_t, SaltLen> up,
                                              std::span<const std::uint8_t, SaltLen> down);

}  // namespace vantu::proto
