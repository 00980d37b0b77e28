#pragma once

#include "textx/hex.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::proto::test {

/// Bytes from hexadecimal text; spaces are ignored ("00 06 00").
inline std::vector<std::uint8_t> Hex(std::string_view text) {
    std::string digits(text);
    std::erase(digits, ' ');
    auto out = textx::hexDecode(digits);
    if (!out) {
        throw std::invalid_argument("not hexadecimal: " + digits);
    }
    return *out;
}

/// The bytes of a text.
inline std::vector<std::uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace vantu::proto::test
