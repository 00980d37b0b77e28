/*
 * Converts between bytes, read as one big-endian number, and base 62 text. Both directions do long
 * arithmetic a byte at a time, so length is not bound to an integer type. Leading zero bytes do
 * not survive a round trip.
 */
#include "config/base62.hpp"

#include <algorithm>

namespace vantu::config {
namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return 10 + (c - 'a');
    }
    if (c >= 'A' && c <= 'Z') {
        return 36 + (c - 'A');
    }
    return -1;
}

}  // namespace

// Empty text or a foreign character gives nullopt, but "0" gives an empty vector.
std::optional<std::vector<std::uint8_t>> base62Decode(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // Little-endian while accumulating, so growing the number is a push_back.
    std::vector<std::uint8_t> little;
    little.reserve(text.size());
    for (char c : text) {
        const int digit = digitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        auto carry = static_cast<std::uint32_t>(digit);
        for (auto& b : little) {
            // At most 255 * 62 + 61 = 15871, so the carry stays below 62. For "48", byte 4 becomes
            // 4 * 62 + 8 = 256: 0 stays, 1 is appended, and reversing gives {1, 0}.
            const std::uint32_t v = static_cast<std::uint32_t>(b) * 62 + carry;
            b = static_cast<std::uint8_t>(v & 0xff);
            carry = v >> 8;
        }
        while (carry != 0) {
            little.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    std::reverse(little.begin(), little.end());
    return little;
}

std::string base62Encode(std::span<const std::uint8_t> bytes) {
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    std::vector<std::uint8_t> num(first, bytes.end());
    std::string out;
    while (!num.empty()) {
        // One long division by 62; the remainder is the next digit from the right.
        std::uint32_t rem = 0;
        for (auto& b : num) {
            // {1, 0} leaves quotient 4 and remainder 8, then 4, so "84" is reversed to "48".
            const std::uint32_t cur = rem * 256 + b;
            b = static_cast<std::uint8_t>(cur / 62);
            rem = cur % 62;
        }
        out.push_back(base62Digits[rem]);
        auto nz = std::find_if(num.begin(), num.end(), [](std::uint8_t b) { return b != 0; });
        num.erase(num.begin(), nz);
    }
    // Empty or all-zero input produces no digits.
    if (out.empty()) {
        return "0";
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace vantu::config
