#pragma once

#include "plist_value.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace tobiri {

/// Deepest nesting of containers a property list may have.
inline constexpr int plistMaxDepth = 1024;
/// Most objects one property list may decode to, shared references counted each time.
inline constexpr std::uint64_t plistMaxObjects = 250000;
/// Most bytes one property list may decode to (payload plus a fixed cost per object), shared
/// references counted each time: a small file cannot expand into a huge tree.
inline constexpr std::uint64_t plistMaxDecodedBytes = 64u << 20;

/// Reads a binary property list ("bplist00"). None for anything malformed or over the bounds
/// above: bad offsets, reference cycles, keys that are not strings, non-ASCII bytes in an
/// ASCII string, unpaired UTF-16 surrogates, integers wider than the format's 64-bit values.
std::optional<Value> readBinaryPlist(std::span<const std::uint8_t> data);

}  // namespace tobiri
