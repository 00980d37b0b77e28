/*
 * Pins the variable-length integers and the frames built on them, byte for byte. A frame is a
 * varint stream ID, a type byte, a flags byte, a two-byte payload length with the high byte first,
 * and the payload. Frame::Append and EncodeFrameHeader produce it, while ParseFrame takes one
 * frame off the front of a buffer and returns the remainder for the next call. A Frame only views
 * its payload, so the buffers in these tests are named variables that outlive the frames.
 */
#include "proto/codec.hpp"

#include "unit/proto/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vantu::proto {
namespace {

using test::Hex;

// A number and one encoding of it, which need not be the shortest.
struct VarintCase {
    std::uint64_t value;
    const char* hex;
};

TEST(Varint, AppendWritesShortestFormAndReadsBack) {
    // The top two bits of the first byte give the length: 00, 01, 10 and 11 mean 1, 2, 4 and 8
    // bytes. The cases sit on both sides of each step, so 63 is 3F but 64 needs two bytes, 0x4000
    // plus 0x0040, written 40 40.
    const VarintCase cases[] = {
        {0, "00"},
        {63, "3F"},
        {64, "40 40"},
        {16383, "7F FF"},
        {16384, "80 00 40 00"},
        {1073741823, "BF FF FF FF"},
        {std::uint64_t{1} << 30, "C0 00 00 00 40 00 00 00"},
        {MaxVarint, "FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::uint8_t> b{0xAA};  // appending keeps what was there
        AppendVarint(b, c.value);
        auto want = Hex(c.hex);
        want.insert(want.begin(), 0xAA);
        EXPECT_EQ(b, want);
        // The marker byte at the front of want is not part of the varint, hence the minus one.
        EXPECT_EQ(VarintLen(c.value), want.size() - 1);

        auto r = ReadVarint(std::span(b).subspan(1));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->value, c.value);
        EXPECT_EQ(r->len, want.size() - 1);
    }
}

TEST(Varint, ReadAcceptsLongerThanShortestForms) {
    const VarintCase cases[] = {
        {5, "40 05"},
        {5, "80 00 00 05"},
        {5, "C0 00 00 00 00 00 00 05"},
        {0, "C0 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto b = Hex(c.hex);
        auto r = ReadVarint(b);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->value, c.value);
        // The reported length is what was consumed, not the shortest length for the value: 40 05
        // gives 5 with length 2, although VarintLen(5) is 1. Advancing by VarintLen would lose the
        // position.
        EXPECT_EQ(r->len, b.size());
    }
}

TEST(Varint, ReadOfEmptyOrTruncatedInputIsMalformed) {
    // Each non-empty case is one byte short of the length its first byte announces: 1 of 2, 3 of 4
    // and 7 of 8.
    for (const char* hex : {"", "40", "80 00 00", "C0 00 00 00 00 00 00"}) {
        SCOPED_TRACE(hex);
        const auto b = Hex(hex);
        auto r = ReadVarint(b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::ErrVarint);
    }
}

TEST(Varint, ValuesFromTwoToTheSixtySecondCannotBeEncoded) {
    // Zero is the answer for a value with no encoding, so a caller must test for it before using
    // the length as a size.
    EXPECT_EQ(VarintLen(MaxVarint + 1), 0u);
    std::vector<std::uint8_t> b;
    // Too large a value is reported by an exception here, unlike the error codes that frames
    // return, and the buffer stays empty.
    EXPECT_THROW(AppendVarint(b, MaxVarint + 1), std::invalid_argument);
    EXPECT_TRUE(b.empty());
}

TEST(Frame, PingOnControlStreamHasExactEncoding) {
    const auto seq = Hex("00 00 00 00 00 00 00 01");
    const Frame ping{ControlStream, FramePING, 0, seq};
    std::vector<std::uint8_t> b;
    ASSERT_FALSE(ping.Append(b));
    // Stream 00, type 06, flags 00, length 00 08, then the eight payload bytes.
    EXPECT_EQ(b, Hex("00 06 00 00 08 00 00 00 00 00 00 00 01"));
    EXPECT_EQ(ping.EncodedLen(), b.size());
}

TEST(Frame, MaximalPayloadRoundTripsAndOneMoreIsRefused) {
    std::vector<std::uint8_t> payload(MaxFramePayload, 0x5A);
    std::vector<std::uint8_t> b;
    // The extra parentheses keep the commas inside the braces from splitting the macro argument.
    ASSERT_FALSE((Frame{7, FrameDATA, 0, payload}.Append(b)));
    // Stream 7 takes one varint byte, and type, flags and length take four.
    EXPECT_EQ(b.size(), 1 + 4 + MaxFramePayload);
    auto r = ParseFrame(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->frame.StreamID, 7u);
    EXPECT_EQ(r->frame.Payload.size(), MaxFramePayload);
    EXPECT_TRUE(r->rest.empty());

    payload.push_back(0x5A);
    std::vector<std::uint8_t> out{1, 2, 3};
    const auto ec = Frame{7, FrameDATA, 0, payload}.Append(out);
    EXPECT_EQ(ec, Error::ErrFrameLen);
    EXPECT_EQ(ec.message(), "proto: frame length out of range");
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));  // nothing appended

    std::uint8_t header[MaxFrameHeaderLen];
    // The header encoder gets only a payload length, so it has to apply the limit without seeing
    // any data.
    auto h = EncodeFrameHeader(header, 7, FrameDATA, 0, MaxFramePayload + 1);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), Error::ErrFrameLen);
}

TEST(Frame, StreamIDBeyondVarintRangeIsRefusedWithoutAppending) {
    std::vector<std::uint8_t> b;
    // AppendVarint would throw for this ID; Append must return an error code instead and leave the
    // buffer empty.
    EXPECT_EQ((Frame{MaxVarint + 1, FrameDATA, 0, {}}.Append(b)), Error::ErrVarint);
    EXPECT_TRUE(b.empty());
    ASSERT_FALSE((Frame{MaxVarint, FrameDATA, 0, {}}.Append(b)));
    // The largest ID needs the eight-byte varint, followed by the four other header bytes.
    EXPECT_EQ(b.size(), 8u + 4u);
}

TEST(Frame, HeaderEncodingMatchesAppendForEveryIdLength) {
    const std::vector<std::uint8_t> payload = Hex("01 02 03");
    // These IDs cover varints of one, one, two, four and eight bytes.
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{63}, std::uint64_t{64},
                             std::uint64_t{16384}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(id);
        const Frame f{id, FrameWND, 0, payload};
        std::vector<std::uint8_t> viaAppend;
        ASSERT_FALSE(f.Append(viaAppend));

        // Room for the longest header plus the three payload bytes.
        std::uint8_t buf[MaxFrameHeaderLen + 3];
        auto n = EncodeFrameHeader(buf, id, FrameWND, 0, payload.size());
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, VarintLen(id) + 4);
        // The header may be shorter than MaxFrameHeaderLen, so the payload goes right after the n
        // bytes written and not at a constant offset.
        std::copy(payload.begin(), payload.end(), buf + *n);
        EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + *n + payload.size()), viaAppend);
        EXPECT_EQ(f.EncodedLen(), viaAppend.size());
    }
}

TEST(ParseFrame, FieldsArePreservedAndPayloadPointsIntoBuffer) {
    // Unknown types and non-zero flags are the pair's business; the codec keeps them.
    const auto b = Hex("40 40 FF 07 00 02 AB CD");
    auto r = ParseFrame(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->frame.StreamID, 64u);
    EXPECT_EQ(r->frame.Type, FrameType{0xFF});
    EXPECT_EQ(r->frame.Flags, 7);
    // The payload starts after the two-byte ID 40 40 and four more header bytes. Equal pointers
    // show that nothing is copied, so the frame is usable only while its buffer exists unchanged.
    EXPECT_EQ(r->frame.Payload.data(), b.data() + 6);
    EXPECT_EQ(r->frame.Payload.size(), 2u);
    EXPECT_TRUE(r->rest.empty());
}

TEST(ParseFrame, CompleteFrameThenPartialOneGivesRestThenShortBuffer) {
    auto b = Hex("05 02 00 00 01 AA");
    const auto partial = Hex("05 02 00");
    b.insert(b.end(), partial.begin(), partial.end());

    auto first = ParseFrame(b);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->frame.Type, FrameDATA);
    EXPECT_EQ(first->rest.size(), 3u);

    // The three bytes left hold an ID, a type and flags but no length field, which is reported as
    // a short buffer rather than as a malformed frame.
    auto second = ParseFrame(first->rest);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Error::ErrShortBuffer);
    EXPECT_EQ(second.error().message(), "proto: short buffer");
}

TEST(ParseFrame, ChecksRunInOrder) {
    struct Case {
        const char* name;
        const char* hex;
        Error want;
    };
    // The order is varint, header size, length limit, payload size. In 00 02 00 40 01 the length
    // is 0x4001, or 16385, and the payload is absent too; the limit wins, so a reader does not
    // wait for data that could never be accepted.
    const Case cases[] = {
        {"empty", "", Error::ErrVarint},
        // Too short for its announced varint, even though it could hold a header.
        {"truncated varint", "80 00 00", Error::ErrVarint},
        {"three header bytes", "00 02 00", Error::ErrShortBuffer},
        // The length is judged before the missing payload.
        {"length 16385 without payload", "00 02 00 40 01", Error::ErrFrameLen},
        {"length 65535", "00 02 00 FF FF", Error::ErrFrameLen},
        {"payload one byte short", "00 02 00 00 03 AA BB", Error::ErrShortBuffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = Hex(c.hex);
        auto r = ParseFrame(b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(make_error_code(Error::ErrVarint).message(), "proto: malformed varint");
}

TEST(ParseFrame, FramesOfOneRecordComeOutInOrder) {
    std::vector<std::uint8_t> record;
    const auto seq = Hex("00 00 00 00 00 00 00 09");
    const auto data1 = Hex("61 62");
    const auto data2 = Hex("63");
    ASSERT_FALSE((Frame{0, FramePONG, 0, seq}.Append(record)));
    ASSERT_FALSE((Frame{3, FrameDATA, 0, data1}.Append(record)));
    // Two frames on stream 3 in a row must stay separate frames.
    ASSERT_FALSE((Frame{3, FrameDATA, 0, data2}.Append(record)));
    ASSERT_FALSE((Frame{5, FrameFIN, 0, {}}.Append(record)));

    std::vector<Frame> got;
    std::span<const std::uint8_t> rest = record;
    // A successful parse consumes at least a header, so rest shrinks each time and the loop ends.
    // The collected frames view record, which must not grow from here on.
    while (!rest.empty()) {
        auto r = ParseFrame(rest);
        ASSERT_TRUE(r.has_value());
        got.push_back(r->frame);
        rest = r->rest;
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Type, FramePONG);
    // Spans have no equality operator, so the contents are compared element by element.
    EXPECT_TRUE(std::ranges::equal(got[0].Payload, seq));
    EXPECT_TRUE(std::ranges::equal(got[1].Payload, data1));
    EXPECT_TRUE(std::ranges::equal(got[2].Payload, data2));
    EXPECT_EQ(got[3].Type, FrameFIN);
    EXPECT_EQ(got[3].StreamID, 5u);
    EXPECT_TRUE(got[3].Payload.empty());
}

}  // namespace
}  // namespace vantu::proto
