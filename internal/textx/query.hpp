#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantu::textx {

/// `s` escaped as a URL query component: letters, digits and "-_.~" kept, space as "+",
/// every other byte as "%XX" (upper-case digits).
std::string queryEscape(std::string_view s);

/// The inverse of `queryEscape`: "+" is a space, "%XX" (either case) a byte; nothing when a
/// "%" is not followed by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace vantu::textx
