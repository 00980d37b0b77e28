#pragma once

#include "plist_value.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace tobiri {

/// Reads a binary property list ("bplist00"). None for anything malformed: bad offsets,
/// reference cycles, nesting deeper than 256, more than a million decoded objects, keys that
/// are not strings, unpaired UTF-16 surrogates.
std::optional<Value> readBinaryPlist(std::span<const std::uint8_t> data);

}  // namespace tobiri
