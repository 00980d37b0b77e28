#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantu::obfs::detail {

/// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

/// `s` as a double-quoted string literal: quotes and backslashes escaped, control bytes,
/// invalid UTF-8 and non-printing characters written as escapes; printable UTF-8 kept.
std::string quoteString(std::string_view s);

/// `s` escaped as a URL query component: letters, digits and "-_.~" kept, space as "+",
/// every other byte as "%XX".
std::string queryEscape(std::string_view s);

/// The inverse of `queryEscape` into `out`; false when an escape is malformed.
bool queryUnescape(std::string_view s, std::string& out);

/// Bytes as lowercase hexadecimal digits.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace vantu::obfs::detail
