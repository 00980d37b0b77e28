/*
 * Turns one line of JSON into checked proxy entries for the local desktop modes.
 * readDesktopLocalConfig takes the line from the reader and picks a parser by mode; the parser
 * uses parseLine for the syntax, decodeEntry for the member types and validEntry for the port and
 * credentials. A failure at any step ends as the one fixed text of the mode, so the caller does
 * not learn which rule the line broke.
 */
#include "desktop_config.hpp"

#include "desktopsupport/json_io.hpp"

namespace vantu::client {
namespace {

namespace ds = desktopsupport;

constexpr std::size_t socksCredentialMax = 255;
constexpr std::size_t httpCredentialMax = 256;

// U+0000-U+001F, U+007F and the C1 controls U+0080-U+009F (0xC2 0x80 to 0xC2 0x9F in UTF-8).
// Bytes that are not UTF-8 are no control characters.
bool hasControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
        // U+0085 arrives as C2 85 and is refused, while C2 A0, the no-break space, passes.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

bool validText(std::string_view s, std::size_t max) {
    return !s.empty() && s.size() <= max && !hasControl(s);
}

boost::system::error_code decodeEntry(const ds::json::value& v, DesktopProxyConfig& out) {
    // An object without a port still decodes: Port keeps its 0, which validEntry then refuses.
    return ds::decodeRecord(
        v, out, ds::Strictness::lenient,
        ds::Field<DesktopProxyConfig, std::int64_t>{"port", &DesktopProxyConfig::Port},
        ds::Field<DesktopProxyConfig, std::string>{"username", &DesktopProxyConfig::Username},
        ds::Field<DesktopProxyConfig, std::string>{"password", &DesktopProxyConfig::Password});
}

bool validEntry(const DesktopProxyConfig& c, bool socks5) {
    return c.Port >= 1 && c.Port <= 65535 && validCredentials(c, socks5);
}

// The line's JSON value: exactly one, with nothing but white space after it.
boost::system::result<ds::json::value> parseLine(std::string_view json) {
    return ds::parseLimited(json, config::LineReader::BufferSize, ds::Strictness::strict);
}

}  // namespace

bool validCredentials(const DesktopProxyConfig& c, bool socks5) {
    if (socks5) {
        // With just one of the two empty, validText below refuses the empty one.
        if (c.Username.empty() && c.Password.empty()) {
            return true;
        }
        return validText(c.Username, socksCredentialMax) &&
               validText(c.Password, socksCredentialMax);
    }
    // HTTP Basic sends name:password and splits at the first colon, so a colon may stand in the
    // password but not in the name.
    return validText(c.Username, httpCredentialMax) && c.Username.find(':') == std::string::npos &&
           validText(c.Password, httpCredentialMax);
}

std::optional<DesktopProxyConfig> parseDesktopProxyConfig(std::string_view json, bool socks5) {
    auto v = parseLine(json);
    if (!v) {
        return std::nullopt;
    }
    DesktopProxyConfig c;
    if (decodeEntry(*v, c) || !validEntry(c, socks5)) {
        return std::nullopt;
    }
    return c;
}

std::optional<DesktopLocalConfig> parseDesktopBothConfig(std::string_view json) {
    auto v = parseLine(json);
    if (!v || !v->is_object()) {
        return std::nullopt;
    }
    DesktopLocalConfig out;
    // Members are matched without regard to case; a later one of the same name wins, and
    // null counts as absent.
    for (const auto& member : v->get_object()) {
        const bool http = ds::equalFold(member.key(), "http");
        if (!http && !ds::equalFold(member.key(), "socks5")) {
            continue;
        }
        std::optional<DesktopProxyConfig>& entry = http ? out.HTTP : out.SOCKS5;
        // Starting afresh keeps a repeated member from inheriting fields of the earlier one, and
        // lets a later null remove the earlier entry.
        entry.reset();
        if (member.value().is_null()) {
            continue;
        }
        // A wrong type ends the parse at once, even if a later duplicate would be good; ports and
        // credentials are checked after the loop, on the surviving entries only.
        if (!member.value().is_object() || decodeEntry(member.value(), entry.emplace())) {
            return std::nullopt;
        }
    }
    if (!out.HTTP || !out.SOCKS5 || !validEntry(*out.HTTP, false) ||
        !validEntry(*out.SOCKS5, true)) {
        return std::nullopt;
    }
    return out;
}

boost::system::result<DesktopLocalConfig, std::string> readDesktopLocalConfig(
    config::LineReader& reader, std::string_view mode) {
    const bool both = mode == "desktop-both";
    const std::string failure(both ? errDesktopBothConfig : errDesktopProxyConfig);
    auto line = reader.readLine();
    if (!line || line->AtEnd) {
        return failure;
    }
    if (both) {
        auto c = parseDesktopBothConfig(line->Text);
        if (!c) {
            return failure;
        }
        return *c;
    }
    // Any mode but the two compared here is read as HTTP, so callers must pass one of the three
    // local modes.
    const bool socks5 = mode == "desktop-socks5";
    auto entry = parseDesktopProxyConfig(line->Text, socks5);
    if (!entry) {
        return failure;
    }
    DesktopLocalConfig out;
    (socks5 ? out.SOCKS5 : out.HTTP) = std::move(*entry);
    return out;
}

}  // namespace vantu::client
