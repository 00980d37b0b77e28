#include "video/ts.hpp"

#include "textx/big_endian.hpp"
#include "video/errors.hpp"
#include "video/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantu::video {
namespace {

constexpr std::uint8_t syncByte = 0x47;
constexpr std::uint8_t privateStream1 = 0xBD;
constexpr std::size_t pesHeaderLen = 9;
constexpr std::size_t minPackets = 3;

}  // namespace

boost::system::result<std::size_t> decodeTSInPlace(std::span<std::uint8_t> body) {
    const boost::system::error_code bad = Error::invalidTransportStream;
    if (body.size() < minPackets * tsSize || body.size() % tsSize != 0 || body.size() > wireLimit) {
        return bad;
    }
    std::size_t out = 0;       // payload bytes moved to the front so far
    std::size_t accepted = 0;  // data-PID packets so far
    std::size_t expected = 0;  // bytes the open PES packet still promises
    bool open = false;
    for (std::size_t off = 0; off < body.size(); off += tsSize) {
        const std::uint8_t* pkt = body.data() + off;
        if (pkt[0] != syncByte || (pkt[1] & 0x80) != 0) {
            return bad;
        }
        const unsigned pid = (pkt[1] & 0x1Fu) * 256u + pkt[2];
        if (pid != dataPID) {
            continue;
        }
        if ((pkt[3] & 0x10) == 0 || (pkt[3] & 0x0F) != accepted % 16) {
            return bad;
        }
        ++accepted;
        std::size_t start = 4;
        if ((pkt[3] & 0x20) != 0) {
            start = 5 + std::size_t{pkt[4]};
        }
        if (start >= tsSize) {
            return bad;
        }
        const std::uint8_t* payload = pkt + start;
        std::size_t len = tsSize - start;
        if ((pkt[1] & 0x40) != 0) {
            if (open || len < pesHeaderLen || payload[0] != 0 || payload[1] != 0 ||
                payload[2] != 1 || payload[3] != privateStream1 || payload[8] != 0) {
                return bad;
            }
            const std::size_t length = std::size_t{payload[4]} << 8 | payload[5];
            if (length < 3) {
                return bad;
            }
            expected = length - 3;
            open = true;
            payload += pesHeaderLen;
            len -= pesHeaderLen;
        }
        if (!open || len > expected) {
            return bad;
        }
        if (out + len > chunkLimit) {
            return bad;
        }
        // The output trails the packet being read, so the move never overwrites unread bytes.
        std::memmove(body.data() + out, payload, len);
        out += len;
        expected -= len;
        open = expected != 0;
    }
    if (out == 0 || open) {
        return bad;
    }
    return out;
}

boost::system::result<std::vector<std::uint8_t>> decodeTS(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> copy(body.begin(), body.end());
    auto n = decodeTSInPlace(copy);
    if (!n) {
        return n.error();
    }
    copy.resize(*n);
    return copy;
}

namespace {

// CRC-32/MPEG-2 of the program tables.
std::uint32_t crc32mpeg(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : data) {
        crc ^= std::uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// One packet holding a table section after a zero pointer field, stuffed with 0xFF.
void appendTable(std::string& out, unsigned pid, std::vector<std::uint8_t> section) {
    textx::appendBE32(section, crc32mpeg(section));
    std::array<std::uint8_t, tsSize> pkt{};
    pkt.fill(0xFF);
    pkt[0] = syncByte;
    pkt[1] = static_cast<std::uint8_t>(0x40 | (pid >> 8));
    pkt[2] = static_cast<std::uint8_t>(pid & 0xFF);
    pkt[3] = 0x10;
    pkt[4] = 0;  // pointer field
    std::copy(section.begin(), section.end(), pkt.begin() + 5);
    out.append(reinterpret_cast<const char*>(pkt.data()), pkt.size());
}

}  // namespace

std::vector<std::uint8_t> encodeTS(std::span<const std::uint8_t> payload) {
    std::string out;
    appendTS(payload, out);
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

void appendTS(std::span<const std::uint8_t> payload, std::string& out) {
    out.reserve(out.size() + (payload.size() / 170 + 4) * tsSize);
    constexpr std::uint8_t pmtHi = 0xE0 | (pmtPID >> 8);
    constexpr std::uint8_t pmtLo = pmtPID & 0xFF;
    constexpr std::uint8_t dataHi = 0xE0 | (dataPID >> 8);
    constexpr std::uint8_t dataLo = dataPID & 0xFF;
    // Program 1 lives at the program-map PID; its one stream is private data on the data PID.
    appendTable(out, 0, {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, pmtHi, pmtLo});
    appendTable(out, pmtPID,
                {0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00, dataHi, dataLo, 0xF0, 0x00, 0x06,
                 dataHi, dataLo, 0xF0, 0x00});
    unsigned cc = 0;
    for (std::size_t pos = 0; pos < payload.size();) {
        const std::size_t n = std::min(pesLimit, payload.size() - pos);
        const std::size_t length = n + 3;
        const std::array<std::uint8_t, pesHeaderLen> header = {
            0x00,
            0x00,
            0x01,
            privateStream1,
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length & 0xFF),
            0x80,
            0x00,
            0x00};
        // The PES packet as one run of bytes: its header, then its share of the payload.
        // Each transport packet is its head (packet header, adaptation field, PES header
        // bytes) built on the stack, then its payload bytes appended straight from `payload`.
        std::size_t headerLeft = header.size();
        std::size_t dataLeft = n;
        bool first = true;
        while (headerLeft + dataLeft > 0) {
            const std::size_t take = std::min<std::size_t>(184, headerLeft + dataLeft);
            std::array<char, tsSize> head;  // NOLINT: every byte handed on is written below
            head[0] = static_cast<char>(syncByte);
            head[1] = static_cast<char>((first ? 0x40 : 0x00) | (dataPID >> 8));
            head[2] = static_cast<char>(dataPID & 0xFF);
            std::size_t at = 4;
            if (take < 184) {
                // Fill up the packet with an adaptation field, never with trailing bytes.
                const std::size_t afLen = 183 - take;
                head[3] = static_cast<char>(0x30 | cc);
                head[4] = static_cast<char>(afLen);
                if (afLen > 0) {
                    head[5] = 0x00;
                    std::memset(head.data() + 6, 0xFF, afLen - 1);
                }
                at = 5 + afLen;
            } else {
                head[3] = static_cast<char>(0x10 | cc);
            }
            const std::size_t fromHeader = std::min(take, headerLeft);
            std::memcpy(head.data() + at, header.data() + (header.size() - headerLeft), fromHeader);
            headerLeft -= fromHeader;
            at += fromHeader;
            out.append(head.data(), at);
            const std::size_t fromData = take - fromHeader;
            out.append(reinterpret_cast<const char*>(payload.data()) + (pos + n - dataLeft),
                       fromData);
            dataLeft -= fromData;
            cc = (cc + 1) % 16;
            first = false;
        }
        pos += n;
    }
}

}  // namespace vantu::video
