#pragma once

#include "config/line_reader.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::client {

/// One loopback proxy the desktop application asks for.
struct DesktopProxyConfig {
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;
};

/// The proxies of the three local desktop modes; an entry is absent when its mode has none.
struct DesktopLocalConfig {
    std::optional<DesktopProxyConfig> HTTP;
    std::optional<DesktopProxyConfig> SOCKS5;

    /// The served proxies demand credentials: always for HTTP, for SOCKS5 with a user name.
    bool authRequired() const { return HTTP || (SOCKS5 && !SOCKS5->Username.empty()); }
};

/// Error texts of a configuration line, which end the run as fatal messages.
inline constexpr std::string_view errDesktopProxyConfig = "invalid desktop proxy configuration";
inline constexpr std::string_view errDesktopBothConfig =
    "invalid desktop HTTP and SOCKS5 proxy configuration";

/// The credential rule of an entry. SOCKS5: both empty (no authentication), or both 1 to 255
/// bytes without control characters. HTTP: both mandatory, 1 to 256 bytes without control
/// characters, and no ":" in the user name. Control characters are U+0000-U+001F and
/// U+007F-U+009F.
bool validCredentials(const DesktopProxyConfig& c, bool socks5);

/// Decodes one entry from a JSON object text (member names in any letter case, other members
/// ignored, missing ones empty) and checks its port and credentials. None when invalid.
std::optional<DesktopProxyConfig> parseDesktopProxyConfig(std::string_view json, bool socks5);
/// Decodes the "desktop-both" line: an object with both "http" and "socks5" entries, each
/// checked by its own rule. None when invalid.
std::optional<DesktopLocalConfig> parseDesktopBothConfig(std::string_view json);

/// Reads the configuration line of a local desktop mode ("desktop-http", "desktop-socks5",
/// "desktop-both") from `reader`. A line without its newline, one longer than the reader's
/// buffer, or one that fails the rules gives the mode's error text.
boost::system::result<DesktopLocalConfig, std::string> readDesktopLocalConfig(
    config::LineReader& reader, std::string_view mode);

}  // namespace vantu::client
