#pragma once

#include <cstddef>
#include <string_view>

namespace vantu::textx {

/// The largest code point.
inline constexpr char32_t maxRune = 0x10ffff;

/// Decodes the UTF-8 sequence at the front of `s`: returns its length (1 to 4) and stores its
/// code point in `rune`. Returns 0, leaving `rune` unspecified, when `s` is empty or does not
/// start with a well-formed sequence: a stray continuation byte, an overlong form, a
/// surrogate, a value beyond U+10FFFF, or a sequence cut short.
std::size_t decodeRune(std::string_view s, char32_t& rune) noexcept;

}  // namespace vantu::textx
