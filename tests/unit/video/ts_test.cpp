/*
 * Builds transport stream segments by hand to test decodeTS, feeds it the output of encodeTS, and
 * pins the bytes of appendTS by digest. A Packet describes one 188-byte packet, packet() lays it
 * out, and the other helpers supply PES headers, data and ready-made packets that the tests join
 * with cat(). A valid segment here has at least three whole packets, a continuity counter on the
 * data PID that starts at 0, and PES packets that are each complete before the next starts. The
 * reject cases mostly put one altered packet behind two fillers.
 */
#include "video/ts.hpp"

#include "video/errors.hpp"
#include "video/protocol.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace vantu::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One transport packet on `pid`: header flags as given, an optional adaptation field of
// `afLen` bytes, then `payload` (which must fill the rest exactly).
struct Packet {
    // Must fit in 13 bits: packet() does not mask it, so a larger value would spill into the flag
    // bits beside it.
    unsigned pid = dataPID;
    bool start = false;
    unsigned cc = 0;
    // 0 is a field too: just its length byte, which takes one byte from the payload.
    int afLen = -1;  // -1: no adaptation field
    Bytes payload;
    // Clearing it changes only the header flag; packet() still writes the payload bytes.
    bool payloadFlag = true;
};

// The length field counts the three header bytes after it plus the data, so 175 bytes give 178. It
// has 16 bits, so dataLen may be at most 65532. hdrLen only sets its byte; no header data is
// added.
Bytes pesHeader(std::size_t dataLen, std::uint8_t streamID = 0xBD, std::uint8_t hdrLen = 0) {
    const std::size_t length = dataLen + 3;
    return {0,
            0,
            1,
            streamID,
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length & 0xFF),
            0x80,
            0,
            hdrLen};
}

// Values wrap after 255: seq(300, 50) runs from 50 to 255, goes on at 0 and ends with 93.
Bytes seq(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes packet(const Packet& p) {
    // Whatever is not written below stays 0xFF, including the contents of an adaptation field
    // after its length byte.
    Bytes pkt(tsSize, 0xFF);
    pkt[0] = 0x47;
    pkt[1] = static_cast<std::uint8_t>((p.start ? 0x40 : 0) | (p.pid >> 8));
    pkt[2] = static_cast<std::uint8_t>(p.pid & 0xFF);
    pkt[3] = static_cast<std::uint8_t>((p.payloadFlag ? 0x10 : 0) | (p.afLen >= 0 ? 0x20 : 0) |
                                       (p.cc & 0x0F));
    std::size_t at = 4;
    if (p.afLen >= 0) {
        pkt[4] = static_cast<std::uint8_t>(p.afLen);
        // Skips the 4 header bytes, the length byte and the field itself. With afLen 183 this is
        // 188, the packet end, so no payload fits.
        at = 5 + static_cast<std::size_t>(p.afLen);
    }
    // The second bound cuts off payload that does not fit and keeps the loop inside the packet
    // when a reject case asks for a field of 200 bytes.
    for (std::size_t i = 0; i < p.payload.size() && at + i < tsSize; ++i) {
        pkt[at + i] = p.payload[i];
    }
    return pkt;
}

// A filler packet on another PID, which the decoder skips unchecked.
Bytes other(unsigned pid = 0) {
    return packet({.pid = pid, .start = true, .payload = {}});
}

// One PES packet of 175 data bytes filling exactly one transport packet.
Bytes onePes(unsigned cc = 0) {
    // 4 header bytes, 9 PES header bytes and 175 data bytes make 188, so no adaptation field is
    // needed.
    return packet({.start = true, .cc = cc, .payload = cat(pesHeader(175), seq(175))});
}

// A PES packet of `n` data bytes (n + 9 <= 184), its packet filled up by an adaptation field.
Bytes shortPes(std::size_t n, unsigned cc, std::uint8_t from = 0) {
    // 183 is what remains after the 4 header bytes and the field's length byte. For n = 10 the
    // field gets 164 bytes: 5 + 164 + 19 = 188. For n = 175 the result is -1, meaning no field,
    // and the packet is exactly full.
    return packet({.start = true,
                   .cc = cc,
                   .afLen = static_cast<int>(183 - (n + 9)),
                   .payload = cat(pesHeader(n), seq(n, from))});
}

struct RejectCase {
    const char* name;
    Bytes body;
};

TEST(DecodeTS, AcceptsOnePesFillingThreePacketsWorth) {
    const auto body = cat(cat(other(0), other(0x100)), onePes());
    ASSERT_EQ(body.size(), 564u);
    const auto out = decodeTS(body);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, seq(175));
}

TEST(DecodeTS, JoinsSeveralPesPacketsAndSpansPackets) {
    // PES 1: 10 bytes in one packet; PES 2: 300 bytes over two packets, the second one
    // filled up by an adaptation field.
    const Bytes second = seq(300, 50);
    // The header promises 300 bytes but only 175 fit beside it, so the PES packet stays open and
    // the next packet must bring the other 125. That one gets a field of 183 - 125 = 58 bytes. The
    // counter runs on through 0, 1, 2 and does not restart with a PES packet.
    const Bytes head = cat(pesHeader(300), Bytes(second.begin(), second.begin() + 175));
    const Bytes tail(second.begin() + 175, second.end());
    const auto body =
        cat(cat(shortPes(10, 0), packet({.start = true, .cc = 1, .payload = head})),
            packet({.cc = 2, .afLen = static_cast<int>(183 - tail.size()), .payload = tail}));
    const auto out = decodeTS(body);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, cat(seq(10), second));
}

TEST(DecodeTS, RoundTripsTheEncoderUpToTheChunkLimit) {
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{175}, std::size_t{176}, pesLimit, pesLimit + 1, chunkLimit}) {
        Bytes payload(n);
        for (std::size_t i = 0; i < n; ++i) {
            // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so dropped or
            // swapped blocks are noticed.
            payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
        const auto body = encodeTS(payload);
        EXPECT_LE(body.size(), wireLimit) << n;
        const auto out = decodeTS(body);
        ASSERT_TRUE(out) << n << ": " << out.error().message();
        EXPECT_EQ(*out, payload) << n;
    }
}

// The encoder's bytes are pinned: SHA-256 of "prefix" + the segment for payload bytes
// i * 7 + i / 251, as the encoder wrote them before it was rewritten to append each
// packet's payload straight from the input. Sizes around one packet, one PES packet and the
// chunk limit.
TEST(EncodeTS, WritesTheSameBytesAsBefore) {
    struct Pinned {
        std::size_t payload;
        // Includes the six bytes of "prefix": one payload byte gives three packets, 3 * 188 + 6 =
        // 570.
        std::size_t size;
        const char* sha256;
    };
    // 175 bytes still fit in one data packet, and 176 need a second. 359 = 175 + 184 fills two,
    // and 49153 adds a packet because its last byte starts a new PES packet.
    const Pinned pinned[] = {
        {1, 570, "800cc62236f3316710ebabfe78f016b71874fec589c7a6419075e9140339c7f9"},
        {174, 570, "9de9b6b9fd82aef6f49e5c3be84efdf6782c929ac5bca8761e3924a337d94f13"},
        {175, 570, "4188d910d3bd161783e8211870d697de458e74974b59b112137dafe902a9bfeb"},
        {176, 758, "ffd1cd5e2a131daa2acd16f59214887181aab87a70d36d81520e932dffe341d7"},
        {183, 758, "ac7daabc0fff96b6906302c5376f701849e4efeabcea91535d635919da5a3356"},
        {184, 758, "7830eb556ac8b37c58b9e7022354f6556f44855c165c96e3a20ac8de8e05506e"},
        {359, 758, "e4ebd72ae56c910c3e0f7a075642c4c0d208f080b6b33909fc13b8274b68ef9c"},
        {49152, 50766, "d3585cc34cf3d429d892ef98bd54f6ce13203c8e787be176694ef7b592071e05"},
        {49153, 50954, "8e388fee071bbfe54e27a8a077277ea8b5c90986e31d7a822436ae8e3ed211ee"},
        {100000, 103030, "1c993a85ea5997bf5b6f621104b58623700fc1e866277be536779cd1e920fb8e"},
        {262144, 269222, "b83c53c109d00ff6e53c333870d5849e91249149ea33d20d0e4e5be2214f1084"},
    };
    for (const Pinned& p : pinned) {
        Bytes payload(p.payload);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
        // Text already in the string must survive, since appendTS adds to it; the digest covers
        // these bytes as well.
        std::string out = "prefix";
        appendTS(payload, out);
        EXPECT_EQ(out.size(), p.size) << p.payload;
        EXPECT_EQ(digest({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}), p.sha256)
            << p.payload;
    }
}

TEST(DecodeTS, RejectsEveryBrokenRule) {
    Bytes badSync = cat(cat(other(), other()), onePes());
    // The third packet starts at 2 * 188 = 376, so 376 is its sync byte and 377 holds its
    // transport error bit.
    badSync[376] = 0x48;
    Bytes transportError = cat(cat(other(), other()), onePes());
    transportError[377] |= 0x80;
    Bytes badSyncOnSkipped = cat(cat(other(), other()), onePes());
    // The first packet is on PID 0, which is skipped, yet its sync byte still counts.
    badSyncOnSkipped[0] = 0x00;
    Bytes longPes = cat(cat(other(), other()), onePes());
    longPes[376 + 4 + 5] = 175 + 3 - 1;  // promises one byte fewer than the packet carries

    // Some cases turn on exact sizes. A field of 175 bytes puts the payload at 180 and leaves 8
    // bytes, one short of a PES header. A header promising 400 bytes with 175 behind it leaves the
    // PES packet open, at the end or when the next one starts.
    const std::vector<RejectCase> cases = {
        {"two packets only", cat(other(), onePes())},
        {"not whole packets", cat(cat(cat(other(), other()), onePes()), Bytes(10, 0x47))},
        {"over the wire limit", Bytes(wireLimit + tsSize, 0)},
        {"empty", {}},
        {"wrong sync byte", badSync},
        {"wrong sync byte on a skipped PID", badSyncOnSkipped},
        {"transport error bit", transportError},
        {"continuity counter 1 first", cat(cat(other(), other()), onePes(1))},
        {"continuity counter skips", cat(cat(shortPes(5, 0), shortPes(5, 2)), other())},
        {"no payload flag",
         cat(cat(other(), other()),
             packet(
                 {.start = true, .payload = cat(pesHeader(175), seq(175)), .payloadFlag = false}))},
        {"PES length shorter than carried", longPes},
        {"adaptation field to the packet end",
         cat(cat(other(), other()), packet({.start = true, .afLen = 183, .payload = {}}))},
        {"adaptation field beyond the packet end",
         cat(cat(other(), other()), packet({.start = true, .afLen = 200, .payload = {}}))},
        {"PES start too short",
         cat(cat(other(), other()), packet({.start = true, .afLen = 175, .payload = seq(8)}))},
        {"not a PES start code",
         cat(cat(other(), other()),
             packet({.start = true,
                     .payload = cat(Bytes{0, 0, 2, 0xBD, 0, 178, 0x80, 0, 0}, seq(175))}))},
        {"other stream id",
         cat(cat(other(), other()),
             packet({.start = true, .payload = cat(pesHeader(175, 0xE0), seq(175))}))},
        {"PES header data",
         cat(cat(other(), other()),
             packet({.start = true, .payload = cat(pesHeader(175, 0xBD, 1), seq(175))}))},
        {"continuation without a PES packet",
         cat(cat(other(), other()), packet({.payload = seq(184)}))},
        {"new PES while one is open",
         cat(cat(other(), packet({.start = true, .payload = cat(pesHeader(400), seq(175))})),
             packet({.start = true, .cc = 1, .payload = cat(pesHeader(175), seq(175))}))},
        {"last PES incomplete",
         cat(cat(other(), other()),
             packet({.start = true, .payload = cat(pesHeader(400), seq(175))}))},
        {"no data packets", cat(cat(other(), other()), other())},
    };
    for (const auto& c : cases) {
        const auto out = decodeTS(c.body);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), Error::invalidTransportStream) << c.name;
        EXPECT_EQ(out.error().message(), "video: invalid transport stream") << c.name;
    }
}

TEST(DecodeTS, RejectsOutputOverTheChunkLimit) {
    // Full packets of 184 payload bytes within PES packets of the largest length: the
    // segment stays under the wire limit but its payload passes 262144 bytes.
    Bytes body;
    unsigned cc = 0;
    std::size_t total = 0;
    while (total <= chunkLimit) {
        // The 16-bit length also counts three header bytes, hence 65535 - 3. Four PES packets of
        // 65532 bytes and one of 17 give 262145, one byte over the limit.
        const std::size_t pesData = std::min<std::size_t>(65535 - 3, chunkLimit + 1 - total);
        std::size_t left = pesData + 9;
        bool first = true;
        Bytes pes = cat(pesHeader(pesData), Bytes(pesData, 0xAB));
        std::size_t at = 0;
        while (left > 0) {
            const std::size_t take = std::min<std::size_t>(184, left);
            Packet p{.start = first,
                     .cc = cc,
                     .payload = Bytes(pes.begin() + at, pes.begin() + at + take)};
            // Only the last packet of a PES packet can be short; the final one carries 17 + 9 = 26
            // bytes and gets a field of 157.
            if (take < 184) {
                p.afLen = static_cast<int>(183 - take);
            }
            body = cat(body, packet(p));
            // The counter has four bits and continues across PES packets; a restart would be
            // rejected for the wrong reason.
            cc = (cc + 1) % 16;
            at += take;
            left -= take;
            first = false;
        }
        total += pesData;
    }
    // Rules out the limit on the segment's own size as the cause of the rejection.
    ASSERT_LE(body.size(), wireLimit);
    const auto out = decodeTS(body);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Error::invalidTransportStream);
}

}  // namespace
}  // namespace vantu::video
