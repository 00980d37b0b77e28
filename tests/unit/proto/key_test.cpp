/*
 * Pins KeyHint to one known digest and checks its form: 32 lower-case hex digits that change with
 * the key.
 */
#include "proto/key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace vantu::proto {
namespace {

TEST(KeyHint, IsTruncatedSHA256OfLabelAndKey) {
    // sha256("vantu-access-key-hint-v1\0" || 32 zero bytes), first 16 bytes.
    const std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(KeyHint(zero), "9ac1541a29a19a50f8b2d800b7a6bbf9");
}

TEST(KeyHint, IsLowerHexAndDiffersBetweenKeys) {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    // One bit in the last byte is the only difference, so a hint that ignored the key's tail would
    // come out equal.
    b[31] = 1;
    const std::string ha = KeyHint(a);
    const std::string hb = KeyHint(b);
    for (const std::string& h : {ha, hb}) {
        ASSERT_EQ(h.size(), 32u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    }
    EXPECT_NE(ha, hb);
}

}  // namespace
}  // namespace vantu::proto
