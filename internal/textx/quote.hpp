#pragma once

#include <string>
#include <string_view>

namespace vantu::textx {

/// Whether a character prints: letters, marks, numbers, punctuation, symbols and the ASCII
/// space. Other spaces, controls, format characters (such as U+200B, the zero-width space),
/// private-use, unassigned and surrogate code points do not.
bool isPrint(char32_t rune) noexcept;

/// The letter of the two-character escape that string literals and JSON both give `c`
/// ('n' for a line feed, '"' for a quote, '\\' for a backslash), or 0 when there is none.
constexpr char shortEscape(char c) noexcept {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        default:
            return 0;
    }
}

/// `s` as a double-quoted string literal, the form messages use to show a value that came
/// from outside: printable characters are kept as they are; quotes and backslashes are
/// escaped; \a \b \f \n \r \t \v have their short escapes; other control bytes and bytes
/// that are not part of valid UTF-8 become \xXX; other characters that do not print become
/// \uXXXX, or \UXXXXXXXX above U+FFFF.
std::string quote(std::string_view s);

}  // namespace vantu::textx
