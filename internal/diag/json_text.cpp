/*
 * Formats the parts of one event line by appending to a string the caller owns, so a line grows in
 * a single buffer. appendMember writes the comma and key, then appendValue picks the text form
 * from the type held: strings go through appendString for escaping, while integers and booleans
 * are written bare. appendTime writes digits and punctuation without quotes, which its caller has
 * to supply.
 */
#include "diag/json_text.hpp"

#include "textx/hex.hpp"
#include "textx/quote.hpp"
#include "textx/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <type_traits>

namespace vantu::diag::detail {
namespace {

bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Fills the buffer from the right, padding with zeros: 7 with width 2 gives "07". Digits beyond
// the width are dropped, and the width must not exceed the 16-byte buffer.
void appendDigits(std::string& out, unsigned value, int width) {
    char buf[16];
    for (int k = width - 1; k >= 0; --k) {
        buf[k] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

template <class Int>
void appendInteger(std::string& out, Int value) {
    // A 64-bit integer takes at most 20 characters, sign included, so to_chars always has room and
    // its error needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (plain(c)) {
            std::size_t j = i + 1;
            while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) {
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (c >= 0x80) {
            char32_t rune = 0;
            const std::size_t len = textx::decodeRune(s.substr(i), rune);
            if (len == 0) {
                // One bad byte yields one replacement and decoding resumes at the very next byte,
                // so valid text after it survives.
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s.data() + i, len);
                i += len;
            }
            continue;
        }
        if (const char e = textx::shortEscape(static_cast<char>(c))) {
            out.push_back('\\');
            out.push_back(e);
        } else {
            // One byte fills only the low two of the four hex digits, so the high two are fixed.
            out += "\\u00";
            textx::appendHex(out, std::span<const std::uint8_t>(&c, 1));
        }
        ++i;
    }
    out.push_back('"');
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Calendar arithmetic on the epoch count: UTC by construction, whatever the local zone.
    auto ns = time_point_cast<nanoseconds>(t);
    auto day = floor<days>(ns);
    year_month_day ymd{day};
    auto inDay = ns - day;  // never negative, since floor rounds towards the past
    auto h = duration_cast<hours>(inDay);
    auto m = duration_cast<minutes>(inDay - h);
    auto sec = duration_cast<seconds>(inDay - h - m);
    auto frac = (inDay - h - m - sec).count();

    int y = static_cast<int>(ymd.year());
    if (y < 0) {
        out.push_back('-');
        y = -y;
    }
    // The four-digit form would cut off the leading digit of a longer year, so such a year is
    // written at its natural length.
    if (y > 9999) {
        appendInteger(out, y);
    } else {
        appendDigits(out, static_cast<unsigned>(y), 4);
    }
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    appendDigits(out, static_cast<unsigned>(h.count()), 2);
    out.push_back(':');
    appendDigits(out, static_cast<unsigned>(m.count()), 2);
    out.push_back(':');
    appendDigits(out, static_cast<unsigned>(sec.count()), 2);
    if (frac != 0) {
        // The width shrinks with each zero removed, which preserves leading zeros: 50,000,000 ns
        // becomes 5 with width 2, written as ".05". The loop ends because frac is not zero here.
        int width = 9;
        while (frac % 10 == 0) {
            frac /= 10;
            --width;
        }
        out.push_back('.');
        appendDigits(out, static_cast<unsigned>(frac), width);
    }
    out.push_back('Z');
}

void appendValue(std::string& out, const AttrValue& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                appendString(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else {
                appendInteger(out, v);
            }
        },
        static_cast<const AttrValue::Base&>(value));
}

void appendMember(std::string& out, std::string_view key, const AttrValue& value) {
    out.push_back(',');
    appendString(out, key);
    out.push_back(':');
    appendValue(out, value);
}

}  // namespace vantu::diag::detail
