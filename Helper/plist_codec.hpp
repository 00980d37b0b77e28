#pragma once

#include "desktop_error.hpp"
#include "plist_value.hpp"

#include <cstdint>
#include <span>

namespace tobiri {

/// Text of a property list that cannot be decoded, as the platform words it.
inline constexpr std::string_view plistReadCorruptText =
    "The data couldn't be read because it isn't in the correct format.";

/// The two stored forms of a property list.
enum class PlistFormat { Binary, XML };

/// Encodes a value as a binary property list (format version 1.0).
Result<Bytes> encodeBinaryPlist(const Value& value);

/// Encodes a value in the given form.
Result<Bytes> encodePlist(const Value& value, PlistFormat format);

/// Decodes a property list of either form; `format`, when given, tells which it was.
Result<Value> decodePlist(std::span<const std::uint8_t> bytes, PlistFormat* format = nullptr);

}  // namespace tobiri
