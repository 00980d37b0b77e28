/*
 * Converts text to and from URL query form one byte at a time, so UTF-8 and arbitrary bytes pass
 * through without being decoded as characters.
 */
#include "textx/query.hpp"

#include "textx/hex.hpp"

namespace vantu::textx {

std::string queryEscape(std::string_view s) {
    constexpr std::string_view upperHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (const char c : s) {
        // The unsigned copy keeps a byte such as 0xC3 from giving a negative index where plain
        // char is signed; here it becomes "%C3".
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += upperHex[u >> 4];
            out += upperHex[u & 0x0f];
        }
    }
    return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // The bounds are tested before each digit is read, so "%4" at the end gives lo = -1
            // and the whole input is rejected.
            const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vantu::textx
