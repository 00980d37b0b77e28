// XML property lists: the system keeps its network preferences in this form, so the helper
// must read them and write them back without changing a value it does not own.
#include "xml_plist.hpp"

#include "bplist_reader.hpp"
#include "bplist_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace tobiri {
namespace {

// XmlWriter::run starts its output with this text, which leaves the plist element open. run adds
// the closing tag once the root value has been written.
constexpr std::string_view header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is taken to begin in March, so a leap day falls at its end and shifts no later
    // month. January and February therefore count towards the year before.
    y -= m <= 2;
    // Eras are blocks of 400 years. Subtracting 399 first makes the division round down for
    // negative years, as plain division rounds towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The formula (153 * m + 2) / 5 gives the days before a month counted from March: 0 for March,
    // 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2001-01-01 the year becomes 2000, era 5 and doe 306, so the result is 730485 + 306 - 719468
    // = 11323.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, with the same March-based years and 400-year eras. Day 11323 gives era
// 5, doe 306, yoe 0 and mp 10, which is 2001-01-01 again.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The leap days are taken out before dividing by 365. The last term matters on the final day
    // of an era: for doe 146096 it keeps the result at 399, where it would otherwise be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the following civil year, which undoes the shift made at the
    // start of daysFromCivil.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Date holds seconds counted from this day, so parseDate subtracts it and dateText adds it back.
constexpr std::int64_t referenceDay = 11323;  // 2001-01-01

// The characters XML 1.0 allows. Surrogates, U+FFFE, U+FFFF and control characters other than tab,
// line feed and carriage return are left out. The reader applies this to character references too,
// so "&#0;" is refused.
bool xmlChar(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Every character of `text` is valid UTF-8 and allowed in XML.
bool validText(std::string_view text) {
    std::u16string units;
    // The conversion doubles as the UTF-8 check. Its output is used here just to walk the
    // characters and is then dropped.
    if (!utf8ToUtf16(text, units)) {
        return false;
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            ++i;  // a pair from valid UTF-8: always a character past U+FFFF
            continue;
        }
        if (!xmlChar(cp)) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    const auto ws = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Reads the whole text as one integer, or gives none. A sign and a hex prefix exclude each other:
// "-0x10" loses its sign, is read as decimal and stops at the "x".
std::optional<Value> parseInteger(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // The end check refuses trailing characters such as "12a", and the error code catches a
    // magnitude beyond 64 bits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (!negative) {
        return Value(magnitude);
    }
    // A negative value may have a magnitude of up to 2^63, one more than the largest positive
    // int64_t. The unsigned subtraction below wraps, so "-9223372036854775808" converts without
    // signed overflow.
    if (magnitude > (std::uint64_t{1} << 63)) {
        return std::nullopt;
    }
    return Value(static_cast<std::int64_t>(0 - magnitude));
}

std::optional<Value> parseReal(std::string_view text) {
    text = trimmed(text);
    // std::from_chars takes no leading plus sign, so it is removed here. It does take "nan", "inf"
    // and "-inf", the forms that realText writes.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return Value(v);
}

// "YYYY-MM-DDTHH:MM:SSZ"; the shorter forms stop after the day, hour or minute.
std::optional<Value> parseDate(std::string_view text) {
    // Defaults for the shorter forms: month and day start at 1, the time at 0. The loop overwrites
    // them from the left as far as the text goes.
    unsigned parts[6] = {0, 1, 1, 0, 0, 0};
    const char separators[] = {'-', '-', 'T', ':', ':'};
    std::size_t pos = 0;
    int count = 0;
    for (; count < 6; ++count) {
        const std::size_t width = count == 0 ? 4 : 2;
        if (count > 0) {
            // A missing or different separator ends the loop without an error; the check after it
            // decides whether stopping there was allowed. "2001-01-01Z" stops at the "Z" with
            // count 3 and passes, while "2001-01Z" stops with count 2 and fails.
            if (pos >= text.size() || text[pos] != separators[count - 1]) {
                break;
            }
            ++pos;
        }
        // The field must have its full width before from_chars gets a range of that width, or the
        // range would run past the end of the text.
        if (text.size() - pos < width) {
            return std::nullopt;
        }
        const auto [end, ec] =
            std::from_chars(text.data() + pos, text.data() + pos + width, parts[count]);
        if (ec != std::errc() || end != text.data() + pos + width) {
            return std::nullopt;
        }
        pos += width;
    }
    if (count < 3 || pos + 1 != text.size() || text[pos] != 'Z') {
        return std::nullopt;
    }
    const auto [y, mo, d, h, mi, s] = parts;
    // February has 29 here, and the leap test below then refuses that day in common years:
    // 2000-02-29 passes, 1900-02-29 does not.
    static constexpr unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(y, mo, d) - referenceDay;
    // For example, 2001-01-02T00:01:00Z is one day after the reference day and gives 86400 + 60 =
    // 86460. Dates before 2001 come out negative.
    return Value(Date{static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s)});
}

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Decodes base64, skipping white space between digits. "TQ==" gives the values 19 and 16, so acc
// is 19 * 64 + 16 = 1232 with 12 bits; the top eight are 77, the letter "M".
std::optional<Value> parseData(std::string_view text) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (c == '=') {
            ++padding;
            ++digits;
            continue;
        }
        const int v = base64Digit(c);
        // Once padding has begun, another digit is an error, so "=" can stand just at the end.
        if (v < 0 || padding > 0) {
            return std::nullopt;
        }
        ++digits;
        // Bits already written out stay in acc and drop off its top in later shifts. This is
        // harmless because acc is unsigned and the cast below keeps the low eight bits of the
        // shifted value.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Padding counts as digits, so the total must be a multiple of four. Empty text passes and
    // gives empty data.
    if (digits % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    return Value(std::move(out));
}

// A recursive-descent reader with a single cursor, pos_. run handles the prolog and root, value
// picks the parser by element name, and dict and array contents come back to value one level
// deeper. A false return abandons the document: nothing rewinds pos_. The bounds in objects_ and
// spent_ add up over the document, so one reader serves one run.
class XmlReader {
public:
    explicit XmlReader(std::span<const std::uint8_t> data)
        : text_(reinterpret_cast<const char*>(data.data()), data.size()) {}

    std::optional<Value> run() {
        // A UTF-8 byte order mark is passed over; left in place, it would stop skipProlog and
        // startTag from finding their "<".
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;
        }
        if (!skipProlog()) {
            return std::nullopt;
        }
        Tag tag;
        if (!startTag(tag)) {
            return std::nullopt;
        }
        Value out;
        // The root may be a plist element around exactly one value, or a bare value. An empty
        // plist element goes to value, which does not know that name and fails.
        if (tag.name == "plist" && !tag.empty) {
            Tag inner;
            if (!skipMisc() || !startTag(inner) || !value(inner, 0, out) || !skipMisc() ||
                !endTag("plist")) {
                return std::nullopt;
            }
        } else if (!value(tag, 0, out)) {
            return std::nullopt;
        }
        // After the root, just white space and comments may follow; a second value or stray text
        // makes the whole read fail.
        if (!skipMisc() || pos_ != text_.size()) {
            return std::nullopt;
        }
        return out;
    }

private:
    // The name is a view into the document, so a Tag is usable while the input bytes live. When
    // empty is set, the tag closed itself and no end tag must be looked for.
    struct Tag {
        std::string_view name;
        bool empty = false;
    };

    // Near the end substr returns a shorter view that simply compares unequal. It throws if pos_
    // is past the end, so code that moves pos_ has to keep it within text_.size().
    bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    void skipSpace() {
        // std::strchr also finds the terminating zero of its string, so a zero byte in the
        // document would count as white space without the extra test.
        while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr &&
               text_[pos_] != '\0') {
            ++pos_;
        }
    }

    bool skipPast(std::string_view end) {
        const auto found = text_.find(end, pos_);
        if (found == std::string_view::npos) {
            return false;
        }
        pos_ = found + end.size();
        return true;
    }

    // White space and comments between elements.
    bool skipMisc() {
        for (;;) {
            skipSpace();
            if (!at("<!--")) {
                return true;
            }
            if (!skipPast("-->")) {
                return false;
            }
        }
    }

    // The declaration, comments and a document type without an internal subset: entity
    // declarations have no place in a property list.
    bool skipProlog() {
        for (;;) {
            if (!skipMisc()) {
                return false;
            }
            if (at("<?xml")) {
                const auto end = text_.find("?>", pos_);
                if (end == std::string_view::npos) {
                    return false;
                }
                const auto decl = text_.substr(pos_, end - pos_);
                const auto enc = decl.find("encoding");
                // A declaration that names an encoding must name UTF-8, in upper or lower case.
                // Without one the document is taken as UTF-8, the XML default.
                if (enc != std::string_view::npos) {
                    const auto rest = decl.substr(enc);
                    if (rest.find("UTF-8") == std::string_view::npos &&
                        rest.find("utf-8") == std::string_view::npos) {
                        return false;
                    }
                }
                pos_ = end + 2;
            } else if (at("<!DOCTYPE")) {
                // An internal subset opens with "[" ahead of the first ">", so searching up to
                // that ">" is enough to find and refuse it.
                const auto end = text_.find('>', pos_);
                if (end == std::string_view::npos ||
                    text_.substr(pos_, end - pos_).find('[') != std::string_view::npos) {
                    return false;
                }
                pos_ = end + 1;
            } else {
                return true;
            }
        }
    }

    static bool nameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == ':' || c == '.';
    }

    // Reads an opening or self-closing tag and leaves pos_ just behind it. At an end tag it
    // returns false, which is how dict notices a key without a value.
    bool startTag(Tag& tag) {
        if (!at("<") || at("</") || at("<!") || at("<?")) {
            return false;
        }
        const std::size_t start = ++pos_;
        while (pos_ < text_.size() && nameChar(text_[pos_])) {
            ++pos_;
        }
        tag.name = text_.substr(start, pos_ - start);
        if (tag.name.empty()) {
            return false;
        }
        // Attributes are read past and ignored ("version" of the root, for one).
        for (;;) {
            skipSpace();
            if (at("/>")) {
                pos_ += 2;
                tag.empty = true;
                return true;
            }
            if (at(">")) {
                ++pos_;
                tag.empty = false;
                return true;
            }
            const std::size_t nameStart = pos_;
            while (pos_ < text_.size() && nameChar(text_[pos_])) {
                ++pos_;
            }
            if (pos_ == nameStart) {
                return false;
            }
            skipSpace();
            if (!at("=")) {
                return false;
            }
            ++pos_;
            skipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
                return false;
            }
            const char quote = text_[pos_++];
            // The value runs to the matching quote, so a ">" inside it does not end the tag. A "<"
            // inside it is refused, as XML requires.
            const auto end = text_.find(quote, pos_);
            if (end == std::string_view::npos ||
                text_.substr(pos_, end - pos_).find('<') != std::string_view::npos) {
                return false;
            }
            pos_ = end + 1;
        }
    }

    bool endTag(std::string_view name) {
        if (!at("</") || text_.substr(pos_ + 2, name.size()) != name) {
            return false;
        }
        pos_ += 2 + name.size();
        skipSpace();
        // The name was compared as a prefix only. Requiring ">" next, after optional space, is
        // what refuses "</arrays>" where "</array>" is due.
        if (!at(">")) {
            return false;
        }
        ++pos_;
        return true;
    }

    // Line ends in the document read as "\n", as XML prescribes; "&#13;" keeps a real one.
    static void appendRaw(std::string& out, std::string_view raw) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r') {
                out += '\n';
                if (i + 1 < raw.size() && raw[i + 1] == '\n') {
                    ++i;
                }
            } else {
                out += raw[i];
            }
        }
    }

    // Resolves one reference starting at the "&" under pos_ and appends its character. The result
    // bypasses appendRaw and is not scanned again, so "&lt;" yields a plain "<" and never opens a
    // tag.
    bool reference(std::string& out) {
        const auto end = text_.find(';', pos_);
        // The cap refuses overlong references; the longest hexadecimal form without leading zeros,
        // "&#x10FFFF;", has its semicolon at offset 9.
        if (end == std::string_view::npos || end - pos_ > 12) {
            return false;
        }
        const auto name = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        static constexpr std::pair<std::string_view, char> named[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [n, c] : named) {
            if (name == n) {
                out += c;
                return true;
            }
        }
        if (name.size() < 2 || name[0] != '#') {
            return false;
        }
        const bool hex = name[1] == 'x';
        const auto digits = name.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        const auto [p, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // Refuses "&#x;" for having no digits, "&#12z;" for the leftover letter, and numbers of
        // characters XML forbids, such as "&#xD800;".
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
            !xmlChar(cp)) {
            return false;
        }
        appendUTF8(out, cp);
        return true;
    }

    // Character data up to the end tag `name`, with references and CDATA sections.
    bool textUntil(std::string_view name, std::string& out) {
        std::size_t bytes = 0;
        for (;;) {
            const auto next = text_.find_first_of("<&", pos_);
            if (next == std::string_view::npos) {
                return false;
            }
            appendRaw(out, text_.substr(pos_, next - pos_));
            pos_ = next;
            if (text_[pos_] == '&') {
                if (!reference(out)) {
                    return false;
                }
            } else if (at("<![CDATA[")) {
                // Nine is the length of the CDATA opener. Up to "]]>" the content is taken
                // literally, so "&" and "<" have no meaning there.
                pos_ += 9;
                const auto end = text_.find("]]>", pos_);
                if (end == std::string_view::npos) {
                    return false;
                }
                appendRaw(out, text_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (at("<!--")) {
                if (!skipPast("-->")) {
                    return false;
                }
            } else {
                // Any other "<" must begin the end tag of this element, so child elements inside
                // text fail here. The text is checked as a whole, after references and CDATA have
                // been added.
                if (!endTag(name) || !validText(out)) {
                    return false;
                }
                bytes = out.size();
                return charge(bytes);
            }
        }
    }

    bool charge(std::uint64_t bytes) {
        // Comparing with the remaining budget avoids an overflow in spent_ + bytes. The
        // subtraction cannot wrap, since spent_ grows only after this check passes.
        if (bytes > plistMaxDecodedBytes - spent_) {
            return false;
        }
        spent_ += bytes;
        return true;
    }

    // Reads the element whose start tag has just been consumed, through its end tag. Text elements
    // go through textUntil and then a parser; an unknown name leaves parsed empty and fails.
    bool value(const Tag& tag, int depth, Value& out) {
        // The bounds are checked before any content is read, so nesting cannot deepen the
        // recursion without limit. Each value costs a flat 64 on top of its text, so many tiny
        // elements use up the budget too.
        if (depth > plistMaxDepth || ++objects_ > plistMaxObjects || !charge(64)) {
            return false;
        }
        const auto name = tag.name;
        if (name == "true" || name == "false") {
            out = Value(name == "true");
            return tag.empty || endTag(name);
        }
        if (name == "dict") {
            return dict(tag, depth, out);
        }
        if (name == "array") {
            Array items;
            // A self-closed array skips the loop. At the end of the input startTag fails, so an
            // unclosed array ends the read instead of looping.
            while (!tag.empty) {
                if (!skipMisc()) {
                    return false;
                }
                if (at("</")) {
                    if (!endTag("array")) {
                        return false;
                    }
                    break;
                }
                Tag inner;
                Value item;
                if (!startTag(inner) || !value(inner, depth + 1, item)) {
                    return false;
                }
                items.push_back(std::move(item));
            }
            out = Value(std::move(items));
            return true;
        }
        std::string text;
        // A self-closed element has empty text: this gives an empty string or empty data, but
        // fails for integer, real and date.
        if (!tag.empty && !textUntil(name, text)) {
            return false;
        }
        std::optional<Value> parsed;
        if (name == "string") {
            parsed = Value(std::move(text));
        } else if (name == "integer") {
            parsed = parseInteger(text);
        } else if (name == "real") {
            parsed = parseReal(text);
        } else if (name == "date") {
            parsed = parseDate(text);
        } else if (name == "data") {
            parsed = parseData(text);
        }
        if (!parsed) {
            return false;
        }
        out = std::move(*parsed);
        return true;
    }

    // Reads key and value pairs until the end tag. Keys are charged for their text through
    // textUntil but do not count as objects.
    bool dict(const Tag& tag, int depth, Value& out) {
        Dictionary entries;
        while (!tag.empty) {
            if (!skipMisc()) {
                return false;
            }
            if (at("</")) {
                if (!endTag("dict")) {
                    return false;
                }
                break;
            }
            Tag keyTag;
            std::string key;
            if (!startTag(keyTag) || keyTag.name != "key" ||
                (!keyTag.empty && !textUntil("key", key)) || !skipMisc()) {
                return false;
            }
            Tag valueTag;
            Value item;
            if (!startTag(valueTag) || !value(valueTag, depth + 1, item)) {
                return false;
            }
            // If a key occurs twice, the later value replaces the earlier one.
            entries.insert_or_assign(std::move(key), std::move(item));
        }
        out = Value(std::move(entries));
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t spent_ = 0;
};

// The shortest text that reads back as the same double, in the form of the common writer:
// fixed notation for decimal exponents from -4 to 15, else "1.5e+300" style.
std::string realText(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    char buf[64];
    // Without a precision argument std::to_chars gives the shortest digits that read back exactly.
    // These take at most 24 characters in scientific form, so the buffer suffices.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const auto expText = sci.substr(e + 1);
    // from_chars refuses a plus sign, so it is skipped; a minus sign is read as part of the
    // number.
    std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(),
                    exponent);
    // The number of digits before the decimal point; zero or less means zeros follow the point
    // first. 1234.5 arrives as "1.2345e+03", so point is 4 and the digits split into "1234" and
    // "5".
    const int point = exponent + 1;
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            // 0.0001 has exponent -4 and point -3, which puts three zeros before the digit. One
            // step smaller, 0.00001, leaves the fixed range and becomes "1e-05".
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // Zeros fill the places up to the decimal point: 100 has the digit "1" and point 3,
            // giving "100.0". The ".0" is added to whole numbers as well.
            out +=
                digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += "." + digits.substr(1);
    }
    const int shown = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    // The exponent is shown with at least two digits, as in "1e-05".
    if (shown < 10) {
        out += '0';
    }
    out += std::to_string(shown);
    return out;
}

// Builds the document in out_ while value walks the tree, one line per scalar and separate lines
// around the contents of containers. A false return from value or element stops the walk, and run
// then discards the partial text.
class XmlWriter {
public:
    std::optional<Bytes> run(const Value& root) {
        out_ = header;
        if (!value(root, 0)) {
            return std::nullopt;
        }
        out_ += "</plist>\n";
        return Bytes(out_.begin(), out_.end());
    }

private:
    void line(int level, std::string_view text) {
        out_.append(static_cast<std::size_t>(level), '\t');
        out_ += text;
        out_ += '\n';
    }

    // Gives the text ready to stand between tags, or none if XML cannot carry it. Quotes stay as
    // they are, since they need escaping only inside attribute values.
    static std::optional<std::string> escaped(std::string_view text) {
        if (!validText(text)) {
            return std::nullopt;
        }
        std::string out;
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return std::nullopt;
            }
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '\r':
                    out += "&#13;";  // a bare one would read back as a line feed
                    break;
                default:
                    out += c;
            }
        }
        return out;
    }

    bool element(int level, std::string_view name, std::string_view text) {
        auto body = escaped(text);
        if (!body) {
            return false;
        }
        line(level, "<" + std::string(name) + ">" + *body + "</" + std::string(name) + ">");
        return true;
    }

    static std::optional<std::string> dateText(double seconds) {
        // The range check comes first because casting a non-finite or huge double to an integer is
        // undefined. The exact limit on years follows once the date is known.
        if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) {
            return std::nullopt;
        }
        // Fractions of a second are dropped downwards, also before 2001: -0.5 becomes -1, which is
        // written as 2000-12-31T23:59:59Z.
        const auto whole = static_cast<std::int64_t>(std::floor(seconds));
        std::int64_t days = whole / 86400;
        std::int64_t rest = whole % 86400;
        // Division rounds towards zero, so a negative remainder is moved into the previous day.
        // For -1 this gives day -1 and 86399 seconds.
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        std::int64_t y = 0;
        unsigned m = 0;
        unsigned d = 0;
        civilFromDays(days + referenceDay, y, m, d);
        if (y < 0 || y > 9999) {
            return std::nullopt;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                      static_cast<int>(rest % 60));
        return std::string(buf);
    }

    void data(int level, const Bytes& bytes) {
        static const char* alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        line(level, "<data>");
        // Lines shorten by eight characters per level but keep at least 16: 76 at level 0, 60 at
        // level 2, 16 from level 8 on.
        const std::size_t lineLength = std::max(16, 76 - 8 * level);
        // Four characters encode three bytes, so 76 characters hold 57 bytes. A multiple of three
        // keeps padding out of every line but the last.
        const std::size_t chunk = lineLength / 4 * 3;
        for (std::size_t i = 0; i < bytes.size(); i += chunk) {
            std::string text;
            const std::size_t end = std::min(bytes.size(), i + chunk);
            for (std::size_t k = i; k < end; k += 3) {
                const std::uint32_t b0 = bytes[k];
                const std::uint32_t b1 = k + 1 < end ? bytes[k + 1] : 0;
                const std::uint32_t b2 = k + 2 < end ? bytes[k + 2] : 0;
                const std::uint32_t n = (b0 << 16) | (b1 << 8) | b2;
                text += alphabet[n >> 18];
                text += alphabet[(n >> 12) & 63];
                // Missing bytes were read as zero, and "=" takes the place of the characters that
                // would stand for them. A lone byte 77 becomes "TQ==", which parseData turns back
                // into 77.
                text += k + 1 < end ? alphabet[(n >> 6) & 63] : '=';
                text += k + 2 < end ? alphabet[n & 63] : '=';
            }
            line(level, text);
        }
        line(level, "</data>");
    }

    bool value(const Value& v, int level) {
        // The same limit as in the reader, with the root at 0 in both, so nesting that is written
        // here is not too deep to be read back.
        if (level > plistMaxDepth) {
            return false;
        }
        if (const auto* b = v.get<bool>()) {
            line(level, *b ? "<true/>" : "<false/>");
        } else if (const auto* i = v.get<std::int64_t>()) {
            line(level, "<integer>" + std::to_string(*i) + "</integer>");
        } else if (const auto* u = v.get<std::uint64_t>()) {
            line(level, "<integer>" + std::to_string(*u) + "</integer>");
        } else if (const auto* r = v.get<double>()) {
            line(level, "<real>" + realText(*r) + "</real>");
        } else if (const auto* s = v.get<std::string>()) {
            return element(level, "string", *s);
        } else if (const auto* date = v.get<Date>()) {
            const auto text = dateText(date->seconds);
            if (!text) {
                return false;
            }
            line(level, "<date>" + *text + "</date>");
        } else if (const auto* bytes = v.get<Bytes>()) {
            data(level, *bytes);
        } else if (const auto* array = v.get<Array>()) {
            // Empty containers take the self-closed form, which the reader accepts as a container
            // without entries.
            if (array->empty()) {
                line(level, "<array/>");
                return true;
            }
            line(level, "<array>");
            for (const auto& item : *array) {
                if (!value(item, level + 1)) {
                    return false;
                }
            }
            line(level, "</array>");
        } else if (const auto* dict = v.get<Dictionary>()) {
            if (dict->empty()) {
                line(level, "<dict/>");
                return true;
            }
            line(level, "<dict>");
            for (const auto& [key, item] : *dict) {
                // Key and value share one level. A key that XML cannot carry fails the whole
                // document, so no entry is silently lost.
                if (!element(level + 1, "key", key) || !value(item, level + 1)) {
                    return false;
                }
            }
            line(level, "</dict>");
        } else {
            return false;  // keyed-archive references exist only in the binary form
        }
        return true;
    }

    std::string out_;
};

}  // namespace

// Each call has its own reader, so the bounds start afresh. Text and data are copied out during
// parsing, so the result does not depend on the input bytes afterwards.
std::optional<Value> readXmlPlist(std::span<const std::uint8_t> data) {
    return XmlReader(data).run();
}

std::optional<Bytes> writeXmlPlist(const Value& value) {
    return XmlWriter().run(value);
}

}  // namespace tobiri
