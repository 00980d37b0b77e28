/*
 * Splits and joins "host:port" texts and reads port numbers. Splitting only cuts views out of the
 * input, so the text must outlive the result; `splitHostPortNumber` adds the numeric check and
 * passes a splitting error on unchanged.
 */
#include "textx/host_port.hpp"

namespace vantu::textx {

boost::system::result<HostPort> splitHostPort(std::string_view hp) noexcept {
    // The port starts after the last colon.
    const std::size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
        return AddressError::missingPort;
    }
    std::string_view host;
    std::size_t openFrom = 0;   // no '[' may follow this position
    std::size_t closeFrom = 0;  // no ']' may follow this position
    // A colon was found, so `hp` is not empty and `front` is valid.
    if (hp.front() == '[') {
        // The first ']' must come just before the last colon.
        const std::size_t end = hp.find(']');
        if (end == std::string_view::npos) {
            return AddressError::missingBracket;
        }
        // "[::1]" ends right after the bracket and lacks a port; in "[::1]:80:90" a colon follows
        // the bracket but is not the last one, so there are too many.
        if (end + 1 != colon) {
            const bool colonFollows = end + 1 < hp.size() && hp[end + 1] == ':';
            return colonFollows ? AddressError::tooManyColons : AddressError::missingPort;
        }
        // For "[::1]:80", `end` is 4 and the host is the 3 characters "::1". The searches below
        // then start past the brackets already accepted.
        host = hp.substr(1, end - 1);
        openFrom = 1;
        closeFrom = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return AddressError::tooManyColons;
        }
    }
    // Both searches run to the end of the text, so a stray bracket in the port, as in "[::1]:[80",
    // fails too.
    if (hp.find('[', openFrom) != std::string_view::npos) {
        return AddressError::unexpectedOpenBracket;
    }
    if (hp.find(']', closeFrom) != std::string_view::npos) {
        return AddressError::unexpectedCloseBracket;
    }
    return HostPort{host, hp.substr(colon + 1)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    // The 3 leaves room for two brackets and the colon.
    out.reserve(host.size() + port.size() + 3);
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(port);
    return out;
}

bool parsePort(std::string_view text, std::uint16_t& port) noexcept {
    if (text.empty()) {
        return false;
    }
    std::uint32_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps `v` from overflowing: it is at most 65535 before the
        // next step, which gives at most 655359. Leading zeros pass, so "0080" is 80, and `port`
        // is written only on success.
        if (v > 0xffff) {
            return false;
        }
    }
    port = static_cast<std::uint16_t>(v);
    return true;
}

boost::system::result<HostAndPort> splitHostPortNumber(std::string_view hostport) noexcept {
    const auto hp = splitHostPort(hostport);
    if (!hp) {
        return hp.error();
    }
    HostAndPort out{hp->host};
    if (!parsePort(hp->port, out.port)) {
        return AddressError::badPort;
    }
    return out;
}

}  // namespace vantu::textx
