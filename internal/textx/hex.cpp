/*
 * Converts bytes to hexadecimal text and back, using the digit table and `hexValue` of the header;
 * the allocating functions wrap the ones that write into a caller's buffer.
 */
#include "textx/hex.hpp"

namespace vantu::textx {

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    out.reserve(out.size() + 2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        // High half first: 0xaf gives 10 and 15, so "af".
        out += hexDigits[b >> 4];
        out += hexDigits[b & 0x0f];
    }
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendHex(out, bytes);
    return out;
}

bool isHex(std::string_view s) noexcept {
    for (const char c : s) {
        if (hexValue(c) < 0) {
            return false;
        }
    }
    return true;
}

bool hexDecode(std::string_view s, std::span<std::uint8_t> out) noexcept {
    // This equality keeps both index reads in the loop within `s`.
    if (s.size() != 2 * out.size()) {
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(s[2 * i]);
        const int lo = hexValue(s[2 * i + 1]);
        // Tested before combining, as -1 would spoil the byte. For "3c", 3 and 12 give 3 * 16 + 12
        // = 60.
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view s) {
    if (s.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(s.size() / 2);
    if (!hexDecode(s, out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace vantu::textx
