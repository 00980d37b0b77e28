#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::config {

/// Digits of the access-link payload text, values 0 to 61 in this order.
inline constexpr std::string_view base62Digits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

/// Reads `text` as an unsigned base-62 integer, most significant digit first, and returns its
/// minimal big-endian bytes (empty for zero). Nothing for an empty text or a character outside
/// the digit set (signs included). Leading zero digits are accepted here; callers that need the
/// canonical form compare with `base62Encode` of the result.
///
/// Quadratic in the length of `text`; callers bound it (key texts are at most 256 bytes).
std::optional<std::vector<std::uint8_t>> base62Decode(std::string_view text);

/// Writes the big-endian unsigned integer `bytes` in base 62 without leading zero digits
/// ("0" for zero).
std::string base62Encode(std::span<const std::uint8_t> bytes);

}  // namespace vantu::config
