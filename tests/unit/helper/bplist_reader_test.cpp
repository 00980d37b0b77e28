/*
 * Feeds the reader two kinds of input: what encodeBinaryPlist writes, which must come back equal,
 * and files assembled by hand. build() puts a matching header, offset table and trailer around raw
 * objects, so a refusal comes from the objects or the top index and not from a broken frame. Two
 * rows bypass it to test input without that frame.
 */
#include "bplist_reader.hpp"

#include "plist_codec.hpp"

#include <gtest/gtest.h>

namespace tobiri {
namespace {

// Builds a binary property list from raw objects: one-byte references, two-byte offsets.
Bytes build(const std::vector<Bytes>& objects, std::uint8_t top = 0) {
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint16_t> offsets;
    for (const auto& o : objects) {
        // The casts here and below hold for files under 64 KiB with fewer than 256 objects. The 8
        // header bytes put the first object at offset 8; with the single object 10 01 the table
        // starts at 10 and the trailer at 12.
        offsets.push_back(static_cast<std::uint16_t>(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    const auto table = out.size();
    for (auto off : offsets) {
        out.push_back(static_cast<std::uint8_t>(off >> 8));
        out.push_back(static_cast<std::uint8_t>(off));
    }
    Bytes trailer(32, 0);
    // Longer trailer fields are big-endian, so small numbers go in the last byte: offset size at
    // 6, reference size at 7, object count ending at 15, top object at 23, table position at 31.
    trailer[6] = 2;
    trailer[7] = 1;
    trailer[15] = static_cast<std::uint8_t>(objects.size());
    trailer[23] = top;
    trailer[30] = static_cast<std::uint8_t>(table >> 8);
    trailer[31] = static_cast<std::uint8_t>(table);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

TEST(BinaryPlistReader, ReadsWhatTheEncoderWrites) {
    const Value v(Dictionary{{"i", Value(-5)},
                             {"big", Value(std::int64_t{1} << 40)},
                             {"r", Value(0.25)},
                             {"t", Value(true)},
                             {"s", Value("ünïcode ✓")},
                             {"d", Value(Bytes{0, 1, 2})},
                             {"a", Value(Array{Value("x"), Value(Dictionary{})})}});
    auto bytes = encodeBinaryPlist(v);
    ASSERT_TRUE(bytes.has_value());
    auto back = readBinaryPlist(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
}

TEST(BinaryPlistReader, HostileInputsAreRefused) {
    const Bytes one{0x10, 0x01};
    const Bytes keyA{0x51, 'a'};
    // A chain of arrays each holding the next one twice: 2^40 objects when expanded.
    std::vector<Bytes> explosion;
    for (std::uint8_t i = 0; i < 40; ++i) {
        // 0xA2 is an array of two. Array 39 refers to object 40, the number pushed after the loop,
        // so no reference is out of range and the growth alone is left to refuse.
        explosion.push_back(
            Bytes{0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    }
    explosion.push_back(one);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"array holding itself", build({Bytes{0xA1, 0x00}})},
        {"dictionary holding itself", build({Bytes{0xD1, 0x01, 0x00}, keyA})},
        {"key that is a number", build({Bytes{0xD1, 0x01, 0x01}, one})},
        {"reference past the objects", build({Bytes{0xA1, 0x09}})},
        {"string longer than the file", build({Bytes{0x5F, 0x10, 0xFF, 'a'}})},
        {"unpaired surrogate", build({Bytes{0x61, 0xD8, 0x00}})},
        {"shared references that explode", build(explosion)},
        {"top object out of range", build({one}, 3)},
        {"null object", build({Bytes{0x00}})},
        {"no trailer", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x08}},
        {"xml", Bytes{'<', '?', 'x', 'm', 'l', ' ', 'v', '=', '"', '1', '"', '?', '>'}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(readBinaryPlist(c.bytes).has_value()) << c.name;
    }
    // Keys with a zero byte are ordinary text to this reader.
    auto nul = readBinaryPlist(build({Bytes{0xD1, 0x01, 0x02}, Bytes{0x53, 'a', 0, 'b'}, one}));
    ASSERT_TRUE(nul.has_value());
    // The length 3 keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(nul->get<Dictionary>()->count(std::string("a\0b", 3)), 1u);
}

}  // namespace
}  // namespace tobiri
