#pragma once

#include "plist_value.hpp"

#include <optional>

namespace tobiri {

/// Writes a binary property list ("bplist00"), laid out the way the common writers lay it out:
/// objects in depth-first order (a container, then its keys, then its values), equal scalars
/// stored once, integers in the smallest width, reals as doubles, ASCII strings in one byte per
/// character and all others in UTF-16. Every value the reader returns is written back exactly,
/// so a file written this way is read and rewritten byte for byte.
///
/// None when a string is not valid UTF-8 or the nesting is deeper than the reader accepts.
std::optional<Bytes> writeBinaryPlist(const Value& value);

/// Appends the UTF-8 form of the code point `cp`.
void appendUTF8(std::string& out, std::uint32_t cp);

/// Appends the UTF-16 code units of UTF-8 `text`; false when the text is not valid UTF-8.
bool utf8ToUtf16(std::string_view text, std::u16string& out);

}  // namespace tobiri
