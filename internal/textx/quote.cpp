/*
 * Renders possibly malformed text as a quoted literal. Each pass of quote takes one decoded
 * character, or one undecodable byte, off the front of its view, so the loop must end. What
 * shortEscape and isPrint say of the character, and then its size, decide the form it is written
 * in.
 */
#include "textx/quote.hpp"

#include "textx/hex.hpp"
#include "textx/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace vantu::textx {
namespace {

// Writes the lowest digits * 4 bits of value, highest digit first and zero-padded: 0x2028 with
// four digits shifts by 12, 8, 4 and 0.
void appendEscape(std::string& out, char kind, std::uint32_t value, int digits) {
    out += '\\';
    out += kind;
    for (int i = digits - 1; i >= 0; --i) {
        out += hexDigits[(value >> (4 * i)) & 0x0f];
    }
}

}  // namespace

bool isPrint(char32_t rune) noexcept {
    if (rune < 0x80) {
        return rune >= 0x20 && rune < 0x7f;
    }
    constexpr std::uint32_t printable =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    return rune <= maxRune && (U_GET_GC_MASK(static_cast<UChar32>(rune)) & printable) != 0;
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        char32_t rune = 0;
        const std::size_t len = decodeRune(s, rune);
        if (len == 0) {
            // A bad byte is escaped alone and decoding resumes at the next one, so valid text
            // after it survives.
            appendEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
            s.remove_prefix(1);
            continue;
        }
        const std::string_view raw = s.substr(0, len);
        s.remove_prefix(len);
        if (rune < 0x80) {
            const char c = raw[0];
            // Tested before isPrint, because quotes and backslashes do print and would otherwise
            // be copied unescaped.
            if (const char e = shortEscape(c)) {
                out += '\\';
                out += e;
            } else if (c == '\a') {
                out += "\\a";
            } else if (c == '\v') {
                out += "\\v";
            } else if (isPrint(rune)) {
                out += c;
            } else {
                appendEscape(out, 'x', rune, 2);
            }
        } else if (isPrint(rune)) {
            out.append(raw);
        } else if (rune < 0x10000) {
            appendEscape(out, 'u', rune, 4);
        } else {
            appendEscape(out, 'U', rune, 8);
        }
    }
    out += '"';
    return out;
}

}  // namespace vantu::textx
