#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::textx {

/// The sixteen lower-case hexadecimal digits, by value.
inline constexpr std::string_view hexDigits = "0123456789abcdef";

/// The value of one hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// Appends two lower-case hexadecimal digits per byte.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);

/// Bytes as lower-case hexadecimal digits, two per byte.
std::string hexEncode(std::span<const std::uint8_t> bytes);

/// True when `s` is made only of hexadecimal digits of either case (also when empty).
bool isHex(std::string_view s) noexcept;

/// Decodes exactly `out.size()` bytes from `2 * out.size()` digits of either case. False, with
/// `out` in an unspecified state, when the length differs or a digit is not hexadecimal.
bool hexDecode(std::string_view s, std::span<std::uint8_t> out) noexcept;

/// Decodes an even number of digits of either case; nothing for an odd length or a bad digit.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view s);

}  // namespace vantu::textx
