#include "proto/addr.hpp"

#include "textx/big_endian.hpp"
#include "textx/hex.hpp"
#include "textx/host_port.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdio>
#include <stdexcept>

namespace vantu::proto {
namespace {

constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr std::size_t maxHostLen = 255;

std::string lowerASCII(std::string_view h) {
    std::string out(h);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The full lower-case mapping of the root locale, through UTF-16 because that is what
// u_strToLower works on. Ill-formed UTF-8 becomes U+FFFD on the way in, so the way out
// never meets a lone surrogate.
std::string lowerUnicode(std::string_view h) {
    if (h.size() > INT32_MAX / 4) {
        return lowerASCII(h);  // far beyond any host name; ICU lengths are 32-bit
    }
    const auto srcLen = static_cast<int32_t>(h.size());

    // One UTF-8 byte never yields more than one UTF-16 unit, replacement included.
    std::u16string wide(h.size(), u'\0');
    int32_t wideLen = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wideLen, h.data(), srcLen,
                         0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) {
        return lowerASCII(h);
    }

    // Lower-casing may lengthen the text; a second call gets the length ICU asked for.
    std::u16string lower(static_cast<std::size_t>(wideLen) + 8, u'\0');
    err = U_ZERO_ERROR;
    int32_t lowerLen = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                    wideLen, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        lower.assign(static_cast<std::size_t>(lowerLen), u'\0');
        err = U_ZERO_ERROR;
        lowerLen = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                wideLen, "", &err);
    }
    if (U_FAILURE(err)) {
        return lowerASCII(h);
    }
    lower.resize(static_cast<std::size_t>(lowerLen));

    // Each UTF-16 unit becomes at most 3 UTF-8 bytes.
    std::string out(lower.size() * 3, '\0');
    int32_t outLen = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLen, lower.data(),
                static_cast<int32_t>(lower.size()), &err);
    if (U_FAILURE(err)) {
        return lowerASCII(h);
    }
    out.resize(static_cast<std::size_t>(outLen));
    return out;
}

void appendHex16(std::string& out, unsigned v) {
    char buf[8];
    const int n = std::snprintf(buf, sizeof buf, "%x", v);
    out.append(buf, static_cast<std::size_t>(n));
}

std::string formatIPv4(const std::uint8_t* p) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return {buf, static_cast<std::size_t>(n)};
}

std::string formatIPv6(std::span<const std::uint8_t> ip) {
    unsigned groups[8];
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = textx::loadBE16(&ip[2 * i]);
    }
    // The longest run of at least two zero groups is compressed; the first one on a tie.
    int bestStart = -1;
    int bestLen = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        appendHex16(out, groups[i]);
    }
    return out;
}

}  // namespace

void IPBytes::assign(std::span<const std::uint8_t> b) {
    if (b.size() > Capacity) {
        throw std::length_error("proto: IP address longer than 16 bytes");
    }
    std::copy(b.begin(), b.end(), bytes_.begin());
    size_ = static_cast<std::uint8_t>(b.size());
}

bool IsIPv4Mapped(std::span<const std::uint8_t> ip) noexcept {
    return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, std::begin(mappedPrefix));
}

std::string FormatIP(std::span<const std::uint8_t> ip) {
    if (ip.size() == 4) {
        return formatIPv4(ip.data());
    }
    if (IsIPv4Mapped(ip)) {
        return formatIPv4(ip.data() + 12);
    }
    if (ip.size() == 16) {
        return formatIPv6(ip);
    }
    return "?" + textx::hexEncode(ip);
}

error_code Addr::AppendSYN(std::vector<std::uint8_t>& b) const {
    switch (Type) {
        case AddrIPv4: {
            std::span<const std::uint8_t> v4;
            if (IP.size() == 4) {
                v4 = IP.span();
            } else if (IsIPv4Mapped(IP.span())) {
                v4 = IP.span().subspan(12);
            } else {
                return Error::ErrAddr;
            }
            b.push_back(AddrIPv4);
            b.insert(b.end(), v4.begin(), v4.end());
            break;
        }
        case AddrIPv6: {
            if (IP.size() != 4 && IP.size() != 16) {
                return Error::ErrAddr;
            }
            b.push_back(AddrIPv6);
            if (IP.size() == 4) {
                b.insert(b.end(), std::begin(mappedPrefix), std::end(mappedPrefix));
            }
            b.insert(b.end(), IP.begin(), IP.end());
            break;
        }
        case AddrDomain: {
            const std::string host = NormalizeHost(Host);
            if (host.empty() || host.size() > maxHostLen) {
                return Error::ErrAddr;
            }
            b.push_back(AddrDomain);
            b.push_back(static_cast<std::uint8_t>(host.size()));
            b.insert(b.end(), host.begin(), host.end());
            break;
        }
        default:
            return Error::ErrAddr;
    }
    textx::appendBE16(b, Port);
    return {};
}

std::string Addr::String() const {
    return textx::joinHostPort(Type == AddrDomain ? Host : FormatIP(IP.span()),
                               std::to_string(Port));
}

result<ParsedAddr> ParseAddr(std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return Error::ErrShortBuffer;
    }
    switch (b[0]) {
        case AddrIPv4:
        case AddrIPv6: {
            const std::size_t ipLen = b[0] == AddrIPv4 ? 4 : 16;
            if (b.size() < 1 + ipLen + 2) {
                return Error::ErrShortBuffer;
            }
            Addr a;
            a.Type = static_cast<AddrType>(b[0]);
            a.IP = b.subspan(1, ipLen);
            a.Port = textx::loadBE16(&b[1 + ipLen]);
            return ParsedAddr{std::move(a), b.subspan(1 + ipLen + 2)};
        }
        case AddrDomain: {
            if (b.size() < 2) {
                return Error::ErrShortBuffer;
            }
            const std::size_t len = b[1];
            if (len == 0) {
                return Error::ErrAddr;
            }
            if (b.size() < 2 + len + 2) {
                return Error::ErrShortBuffer;
            }
            Addr a;
            a.Type = AddrDomain;
            a.Host = NormalizeHost({reinterpret_cast<const char*>(b.data()) + 2, len});
            // Normalising may empty a name ("." or "..") or grow it (each invalid UTF-8 byte
            // becomes a 3-byte U+FFFD), and it strips only one trailing dot, so a name that
            // ended in two still ends in one and would lose it when written again. Refuse here
            // what could not be written again as the same name: a parsed address is written
            // back byte for byte, and no parsed address fails later.
            if (a.Host.empty() || a.Host.size() > maxHostLen || a.Host.ends_with('.')) {
                return Error::ErrAddr;
            }
            a.Port = textx::loadBE16(&b[2 + len]);
            return ParsedAddr{std::move(a), b.subspan(2 + len + 2)};
        }
        default:
            return Error::ErrAddr;
    }
}

std::string NormalizeHost(std::string_view h) {
    if (!h.empty() && h.back() == '.') {
        h.remove_suffix(1);
    }
    for (char c : h) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return lowerUnicode(h);
        }
    }
    return lowerASCII(h);
}

}  // namespace vantu::proto
