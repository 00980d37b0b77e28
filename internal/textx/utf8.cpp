/*
 * Decodes one UTF-8 sequence strictly: the lead byte fixes the length and the lowest value
 * allowed, each continuation byte adds six bits, and a final range check rejects what the bit
 * patterns alone let through.
 */
#include "textx/utf8.hpp"

namespace vantu::textx {

std::size_t decodeRune(std::string_view s, char32_t& rune) noexcept {
    if (s.empty()) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        rune = b0 & 0x1f;
        min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        rune = b0 & 0x0f;
        min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        rune = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) {
            return 0;
        }
        rune = (rune << 6) | (b & 0x3f);
    }
    // E0 80 80 gives 0, below its minimum of 0x800; F4 90 80 80 gives 0x110000, past maxRune.
    if (rune < min || rune > maxRune || (rune >= 0xd800 && rune <= 0xdfff)) {
        return 0;
    }
    return len;
}

}  // namespace vantu::textx
