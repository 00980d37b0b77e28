/*
 * Parses the text as a URL and checks it part by part, refusing at the first part that does not
 * fit.
 */
#include "local_pac.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <cstdint>

namespace tobiri {

bool localPAC(std::string_view text) {
    if (text.size() > 128) {
        return false;
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return false;
    }
    const auto& url = *parsed;
    // The comparison is case-sensitive, so "HTTP" is refused.
    if (url.scheme() != "http") {
        return false;
    }
    // The encoded form must already be the address: percent escapes do not count.
    if (url.encoded_host() != "127.0.0.1") {
        return false;
    }
    const std::string_view port = url.port();
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end check refuses trailing characters. A port such as 70000 still fits the 32-bit number
    // and is caught by the range.
    if (!url.has_port() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        number < 1024 || number > 65535) {
        return false;
    }
    if (url.has_userinfo() || url.has_query() || url.has_fragment()) {
        return false;
    }
    const std::string_view path = url.encoded_path();
    if (path.size() < 5 || path.front() != '/' || path.substr(path.size() - 4) != ".pac") {
        return false;
    }
    // Drops the leading slash and ".pac": a path of 21 characters leaves a name of 16, the
    // shortest allowed.
    const std::string_view name = path.substr(1, path.size() - 5);
    if (name.size() < 16 || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        // This alphabet also rules out further slashes, dots and percent escapes.
        const bool letter = c >= 'A' && c <= 'Z';
        const bool digit = c >= '2' && c <= '7';
        if (!letter && !digit) {
            return false;
        }
    }
    return true;
}

}  // namespace tobiri
