/*
 * Converts text from outside into checked values: a "host:port" target into an address, and Base64
 * into bytes. Bad input is reported through the return value, as an error code by the first and as
 * an empty optional by the second.
 */
#include "mux/ip_addr.hpp"
#include "socks/errors.hpp"
#include "socks/socks.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>

namespace vantu::socks {

boost::system::result<proto::Addr> hostPortToAddr(std::string_view hp) {
    const auto split = textx::splitHostPortNumber(hp);
    if (!split) {
        return split.error();
    }
    const std::string host(split->host);
    const std::uint16_t port = split->port;
    // Port 0 gets through the split but cannot be dialled, so it is refused here.
    if (host.empty() || port == 0) {
        return error_code(Error::errProxyTarget);
    }
    // A scoped IPv6 literal ("fe80::1%en0") is not an address here; it goes on as a name.
    error_code ec = asio::error::invalid_argument;
    asio::ip::address ip;
    // `ec` starts out as an error, so skipping the parse leads to the name branch just as a failed
    // parse does.
    if (host.find('%') == std::string::npos) {
        ip = asio::ip::make_address(host, ec);
    }
    if (!ec) {
        return mux::ToAddr(ip, port);
    }
    proto::Addr addr;
    addr.Port = port;
    addr.Type = proto::AddrDomain;
    addr.Host = proto::NormalizeHost(host);
    return addr;
}

std::optional<std::string> decodeBase64(std::string_view in) {
    // Filled at compile time; -1 marks characters outside the alphabet.
    static constexpr std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        }
        return t;
    }();
    std::string chars;
    chars.reserve(in.size());
    for (char c : in) {
        if (c != '\r' && c != '\n') {
            chars.push_back(c);
        }
    }
    // Line breaks are already gone, so they do not count. Empty input passes and gives an empty
    // string, not a failure.
    if (chars.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(chars.size() / 4 * 3);
    for (std::size_t i = 0; i < chars.size(); i += 4) {
        const bool last = i + 4 == chars.size();
        std::array<int, 4> v{};
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = chars[i + k];
            if (c == '=') {
                // Fill only at the end of the text, in the last one or two places.
                if (!last || k < 2) {
                    return std::nullopt;
                }
                ++pad;
                continue;
            }
            // Nothing may follow a fill character within the group: "QQ=A" is refused.
            if (pad > 0) {
                return std::nullopt;
            }
            v[k] = table[static_cast<unsigned char>(c)];
            if (v[k] < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit values make 24 bits, or three bytes. "TWE=" gives 19, 22, 4 and 0, so the
        // word is 0x4D6100; with one fill character "Ma" goes out and the last byte is left off.
        const std::uint32_t word =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>(word >> 16));
        if (pad < 2) {
            out.push_back(static_cast<char>((word >> 8) & 0xFF));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(word & 0xFF));
        }
    }
    return out;
}

}  // namespace vantu::socks
