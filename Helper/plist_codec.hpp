#pragma once

#include "desktop_error.hpp"
#include "plist_value.hpp"

#include <cstdint>
#include <span>

namespace tobiri {

/// Text of a property list that cannot be decoded, as the platform words it.
inline constexpr std::string_view plistReadCorruptText =
    "The data couldn't be read because it isn't in the correct format.";

/// Encodes a value as a binary property list (format version 1.0).
Result<Bytes> encodeBinaryPlist(const Value& value);

/// Decodes a binary property list (the only format the helper writes or reads).
Result<Value> decodePlist(std::span<const std::uint8_t> bytes);

}  // namespace tobiri
