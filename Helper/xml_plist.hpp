#pragma once

#include "plist_value.hpp"

#include <optional>
#include <span>

namespace tobiri {

/// Reads an XML property list (UTF-8, version 1.0). None for anything malformed or over the
/// reader's bounds (nesting, object count): unknown elements, entities other than the five
/// predefined ones and character references, a document type with an internal subset,
/// integers outside the 64-bit values, characters XML does not allow.
std::optional<Value> readXmlPlist(std::span<const std::uint8_t> data);

/// Writes an XML property list in the common layout (tab indentation, keys in order, data in
/// base64 lines, reals in their shortest exact form), so that a file written that way is read
/// and rewritten byte for byte. None for values XML cannot carry: strings with control
/// characters, keyed-archive references, dates outside the years 0 to 9999.
std::optional<Bytes> writeXmlPlist(const Value& value);

}  // namespace tobiri
