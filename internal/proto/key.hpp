#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vantu::proto {

/// Recognises a client key without revealing it: the first 16 bytes of SHA-256 over a fixed
/// label and the key, as 32 lower-case hexadecimal digits.
std::string KeyHint(std::span<const std::uint8_t> psk);

}  // namespace vantu::proto
