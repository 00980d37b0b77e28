/*
 * Checks short texts against fixed shapes by scanning characters, without allocating. Each matcher
 * tests length itself, because allOf holds for an empty text.
 */
#include "desktopsupport/patterns.hpp"

#include <cstddef>

namespace vantu::desktopsupport {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLowerHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_';
}

template <class Pred>
bool allOf(std::string_view s, Pred pred) {
    for (const char c : s) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool matchesVersion(std::string_view s) noexcept {
    int groups = 0;
    while (true) {
        const std::size_t dot = s.find('.');
        const std::string_view group = s.substr(0, dot);
        if (group.empty() || group.size() > 6 || !allOf(group, isDigit) || ++groups > 3) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        s.remove_prefix(dot + 1);
    }
}

bool matchesHash(std::string_view s) noexcept {
    return s.size() == 64 && allOf(s, isLowerHex);
}

bool matchesKeyID(std::string_view s) noexcept {
    return s.size() == 32 && allOf(s, isLowerHex);
}

bool matchesReceipt(std::string_view s) noexcept {
    return s.size() == 26 &&
           allOf(s, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

bool matchesEvent(std::string_view s) noexcept {
    const std::size_t space = s.find(' ');
    const std::string_view name = s.substr(0, space);
    // The empty test must come first, since name[0] is read right after it.
    if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z' ||
        !allOf(name, isWordChar)) {
        return false;
    }
    if (space == std::string_view::npos) {
        return true;
    }
    const std::string_view reason = s.substr(space + 1);
    // At least three characters are needed, so "()" fails and front and back are never called on
    // an empty text. In "stop (idle)" the inner part is "idle"; a second space would end up in it
    // and be refused.
    if (reason.size() < 3 || reason.front() != '(' || reason.back() != ')') {
        return false;
    }
    const std::string_view inner = reason.substr(1, reason.size() - 2);
    return !inner.empty() && inner.size() <= 64 && allOf(inner, isWordChar);
}

}  // namespace vantu::desktopsupport
