#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Integers in network byte order, most significant byte first.
namespace vantu::textx {

/// The unsigned integer in the `n` bytes at `p` (0 to 8; 0 bytes are 0).
constexpr std::uint64_t loadBE(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

constexpr std::uint16_t loadBE16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(loadBE(p, 2));
}

constexpr std::uint32_t loadBE32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(loadBE(p, 4));
}

constexpr std::uint64_t loadBE64(const std::uint8_t* p) noexcept {
    return loadBE(p, 8);
}

/// Writes the low `n` bytes of `v` to `p`.
constexpr void storeBE(std::uint8_t* p, std::uint64_t v, std::size_t n) noexcept {
    for (std::size_t i = n; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

constexpr void storeBE16(std::uint8_t* p, std::uint16_t v) noexcept {
    storeBE(p, v, 2);
}

constexpr void storeBE32(std::uint8_t* p, std::uint32_t v) noexcept {
    storeBE(p, v, 4);
}

constexpr void storeBE64(std::uint8_t* p, std::uint64_t v) noexcept {
    storeBE(p, v, 8);
}

/// Appends the low `n` bytes of `v`.
inline void appendBE(std::vector<std::uint8_t>& b, std::uint64_t v, std::size_t n) {
    b.resize(b.size() + n);
    storeBE(b.data() + b.size() - n, v, n);
}

inline void appendBE16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    appendBE(b, v, 2);
}

inline void appendBE32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    appendBE(b, v, 4);
}

inline void appendBE64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    appendBE(b, v, 8);
}

}  // namespace vantu::textx
