/*
 * Text helpers for quoting, URL query escaping, trimming and hexadecimal output, all working byte
 * by byte without locale. Quoting is the involved one: it takes ASCII directly, sends other bytes
 * through a strict UTF-8 decoder, and escapes what is invalid or invisible. The functions share
 * only the two digit tables, so they can run concurrently.
 */
#include "obfs/text.hpp"

namespace vantu::obfs::detail {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr char upperHex[] = "0123456789ABCDEF";

// A fixed ASCII set: unlike `std::isspace`, it does not depend on the locale and accepts a
// negative `char`.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decodes one UTF-8 sequence at the front of `s`; returns its length, 0 when invalid.
std::size_t decodeRune(std::string_view s, char32_t& r) {
    // `s` must not be empty. `r` may hold a partial value when 0 is returned, so callers check the
    // length first.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    char32_t min = 0;
    // 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only start overlong forms, and
    // bytes above 0xf4 would exceed U+10FFFF; none of them can lead a sequence.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, r = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, r = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, r = b0 & 0x07, min = 0x10000;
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
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
        r = (r << 6) | (b & 0x3f);
    }
    // `min` rejects overlong forms: e0 80 80 decodes to 0, below 0x800. Surrogates are not valid
    // in UTF-8 either.
    if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
        return 0;
    }
    return len;
}

// Characters that print nothing visible and are therefore escaped.
bool isNonPrinting(char32_t r) {
    return (r >= 0x80 && r <= 0xa0) || r == 0xad || (r >= 0x2000 && r <= 0x200f) ||
           (r >= 0x2028 && r <= 0x202f) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb);
}

// Writes the lowest `digits` nibbles, highest first, and drops anything above them. Four digits
// suffice for `isNonPrinting` characters, which all lie below 0x10000.
void appendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
    out += '\\';
    out += prefix;
    for (int i = digits - 1; i >= 0; --i) {
        out += hexDigits[(v >> (4 * i)) & 0xf];
    }
}

}  // namespace

// The result points into the caller's storage and must not outlive it.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isAsciiSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string quoteString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        const char c = s.front();
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            s.remove_prefix(1);
            // Inside this switch `continue` moves on to the next character of the loop, while
            // `break` goes to the control byte check below.
            switch (c) {
                case '"':
                    out += "\\\"";
                    continue;
                case '\\':
                    out += "\\\\";
                    continue;
                case '\a':
                    out += "\\a";
                    continue;
                case '\b':
                    out += "\\b";
                    continue;
                case '\f':
                    out += "\\f";
                    continue;
                case '\n':
                    out += "\\n";
                    continue;
                case '\r':
                    out += "\\r";
                    continue;
                case '\t':
                    out += "\\t";
                    continue;
                case '\v':
                    out += "\\v";
                    continue;
                default:
                    break;
            }
            if (u < 0x20 || u == 0x7f) {
                appendHexEscape(out, 'x', u, 2);
            } else {
                out += c;
            }
            continue;
        }
        char32_t r = 0;
        const std::size_t len = decodeRune(s, r);
        if (len == 0) {
            // Only one byte is consumed, so decoding restarts at the very next one: ff 41 becomes
            // \xff followed by A.
            appendHexEscape(out, 'x', u, 2);
            s.remove_prefix(1);
            continue;
        }
        if (isNonPrinting(r)) {
            appendHexEscape(out, 'u', r, 4);
        } else {
            out.append(s.substr(0, len));
        }
        s.remove_prefix(len);
    }
    out += '"';
    return out;
}

std::string queryEscape(std::string_view s) {
    std::string out;
    // Worst case, with every byte escaped to three characters.
    out.reserve(s.size() * 3);
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += upperHex[u >> 4];
            out += upperHex[u & 0xf];
        }
    }
    return out;
}

bool queryUnescape(std::string_view s, std::string& out) {
    // `s` must not view `out`, which is cleared before `s` is read. After a failure `out` holds
    // the part decoded so far.
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A literal plus sign has to arrive as "%2B", which is how `queryEscape` writes it.
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // `i + 2` is the index of the second digit: "%4" has size 2, so 0 + 2 >= 2 refuses it.
            if (i + 2 >= s.size()) {
                return false;
            }
            // For "%2F", `v` is 2 after the first digit, then 2 * 16 + 15 = 47, a slash.
            int v = 0;
            for (std::size_t k = 1; k <= 2; ++k) {
                const char h = s[i + k];
                v <<= 4;
                if (h >= '0' && h <= '9') {
                    v |= h - '0';
                } else if (h >= 'a' && h <= 'f') {
                    v |= h - 'a' + 10;
                } else if (h >= 'A' && h <= 'F') {
                    v |= h - 'A' + 10;
                } else {
                    return false;
                }
            }
            out += static_cast<char>(v);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += hexDigits[b >> 4];
        out += hexDigits[b & 0xf];
    }
    return out;
}

}  // namespace vantu::obfs::detail
