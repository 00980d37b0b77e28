#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantu::video {

/// Decodes one downloaded segment: a sequence of 188-byte transport-stream packets whose
/// PID-0x101 packets carry PES packets of stream id 0xBD. Returns the joined PES payloads,
/// or "video: invalid transport stream" unless every rule holds: 564 to 307200 bytes in whole
/// packets; sync byte and a clear transport-error bit on every packet; on the data PID a
/// payload, continuity counters 0, 1, 2, ... from the segment's start, PES headers of exactly
/// 9 bytes, no payload beyond what the PES length promises, no continuation without a PES
/// packet; at most 262144 bytes out; a non-empty output whose last PES packet is complete.
/// Packets of other PIDs are skipped unchecked.
boost::system::result<std::vector<std::uint8_t>> decodeTS(std::span<const std::uint8_t> body);

/// `decodeTS` without a copy: moves the joined payloads to the front of `body` (each one
/// lands no later than where it was read) and returns their length. On failure the body's
/// bytes are left in an unspecified state.
boost::system::result<std::size_t> decodeTSInPlace(std::span<std::uint8_t> body);

/// Encodes `payload` (at most 262144 bytes, not empty) as one segment that `decodeTS`
/// accepts: a program association and a program map packet, then PES packets of at most
/// `pesLimit` bytes each on the data PID, the last transport packet of every PES packet
/// filled up by an adaptation field.
std::vector<std::uint8_t> encodeTS(std::span<const std::uint8_t> payload);

/// `encodeTS` appending to `out`, so a server builds its answer body in place.
void appendTS(std::span<const std::uint8_t> payload, std::string& out);

}  // namespace vantu::video
