#include "socks/errors.hpp"
#include "socks/socks.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>

namespace vantu::socks {

error_code splitHostPort(std::string_view hp, std::string& host, std::string& port) {
    const auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
        return Error::errMissingPort;
    }
    std::size_t j = 0;
    std::size_t k = 0;
    std::string_view h;
    if (hp.front() == '[') {
        const auto end = hp.find(']');
        if (end == std::string_view::npos) {
            return Error::errBadAddress;
        }
        if (end + 1 == hp.size()) {
            return Error::errMissingPort;
        }
        if (end + 1 != colon) {
            return hp[end + 1] == ':' ? Error::errTooManyColons : Error::errMissingPort;
        }
        h = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        h = hp.substr(0, colon);
        if (h.find(':') != std::string_view::npos) {
            return Error::errTooManyColons;
        }
    }
    if (hp.substr(j).find('[') != std::string_view::npos ||
        hp.substr(k).find(']') != std::string_view::npos) {
        return Error::errBadAddress;
    }
    host.assign(h);
    port.assign(hp.substr(colon + 1));
    return {};
}

error_code parsePort(std::string_view text, std::uint16_t& port) {
    if (text.empty()) {
        return Error::errBadPort;
    }
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return Error::errBadPort;
        }
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 0xFFFF) {
            return Error::errBadPort;
        }
    }
    port = static_cast<std::uint16_t>(v);
    return {};
}

boost::system::result<proto::Addr> hostPortToAddr(std::string_view hp) {
    std::string host;
    std::string portText;
    if (auto ec = splitHostPort(hp, host, portText)) {
        return ec;
    }
    std::uint16_t port = 0;
    if (auto ec = parsePort(portText, port)) {
        return ec;
    }
    if (host.empty() || port == 0) {
        return error_code(Error::errProxyTarget);
    }
    proto::Addr addr;
    addr.Port = port;
    // A scoped IPv6 literal ("fe80::1%en0") is not an address here; it goes on as a name.
    error_code ec = asio::error::invalid_argument;
    asio::ip::address ip;
    if (host.find('%') == std::string::npos) {
        ip = asio::ip::make_address(host, ec);
    }
    if (!ec) {
        if (ip.is_v4()) {
            addr.Type = proto::AddrIPv4;
            addr.IP = ip.to_v4().to_bytes();
        } else if (ip.to_v6().is_v4_mapped()) {
            addr.Type = proto::AddrIPv4;
            addr.IP = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
        } else {
            addr.Type = proto::AddrIPv6;
            addr.IP = ip.to_v6().to_bytes();
        }
        return addr;
    }
    addr.Type = proto::AddrDomain;
    addr.Host = proto::NormalizeHost(host);
    return addr;
}

std::optional<std::string> decodeBase64(std::string_view in) {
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
            if (pad > 0) {
                return std::nullopt;
            }
            v[k] = table[static_cast<unsigned char>(c)];
            if (v[k] < 0) {
                return std::nullopt;
            }
        }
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
