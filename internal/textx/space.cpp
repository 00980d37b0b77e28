/*
 * Trims and splits on ASCII white space by narrowing views; the results point into the caller's
 * characters, which must outlive them.
 */
#include "textx/space.hpp"

namespace vantu::textx {

std::string_view trimSpace(std::string_view s) noexcept {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    // Input of white space alone is already empty here, and back() must not be called on an empty
    // view.
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < s.size() && !isSpace(s[i])) {
            ++i;
        }
        // Trailing white space leaves i equal to start, and no empty word is added.
        if (i > start) {
            out.push_back(s.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace vantu::textx
