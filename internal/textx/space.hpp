#pragma once

#include <string_view>
#include <vector>

namespace vantu::textx {

/// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s) noexcept;

/// The words of `s`: the non-empty runs between white space.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace vantu::textx
