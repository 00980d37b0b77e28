/*
 * Parses SOCKS5 messages from the bytes received so far, keeping no state between calls. Each
 * parser checks the length before it reads a byte and begins again at the front when called with
 * more input, so the caller keeps the bytes until a result is `ok` and then drops `used` of them.
 * Greeting and password results are views, so that buffer must stay in place while they are read.
 * `parseRequest` leaves everything after its four fixed bytes to `readSocksAddr` and adds up the
 * two lengths.
 */
#include "socks/socks5_parse.hpp"

#include "socks/errors.hpp"
#include "textx/big_endian.hpp"

#include <algorithm>

namespace vantu::socks {
namespace {

// A default `Step` already has the status `needMore` and 0 used bytes, so nothing has to be set.
template <class T>
Step<T> needMore() {
    return {};
}

template <class T>
Step<T> bad(boost::system::error_code ec = {}) {
    Step<T> s;
    s.status = Parse::bad;
    s.ec = ec;
    return s;
}

std::string_view textAt(std::span<const std::uint8_t> b, std::size_t off, std::size_t n) {
    return {reinterpret_cast<const char*>(b.data() + off), n};
}

}  // namespace

std::array<std::uint8_t, 10> socksReply(std::uint8_t rep) {
    return {socksVersion, rep, 0x00, proto::AddrIPv4, 0, 0, 0, 0, 0, 0};
}

bool Greeting::offers(std::uint8_t method) const {
    return std::ranges::find(methods, method) != methods.end();
}

Step<Greeting> parseGreeting(std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return needMore<Greeting>();
    }
    if (b[0] != socksVersion) {
        return bad<Greeting>();
    }
    if (b.size() < 2) {
        return needMore<Greeting>();
    }
    // For 05 02 00 02, `n` is 2 and `used` becomes 4. A count of 0 is also `ok`, with an empty
    // list in which `offers` finds nothing.
    const std::size_t n = b[1];
    if (b.size() < 2 + n) {
        return needMore<Greeting>();
    }
    Step<Greeting> s;
    s.status = Parse::ok;
    s.value.methods = b.subspan(2, n);
    s.used = 2 + n;
    return s;
}

Step<UserPass> parseUserPass(std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return needMore<UserPass>();
    }
    if (b[0] != authVersion) {
        return bad<UserPass>();
    }
    if (b.size() < 2) {
        return needMore<UserPass>();
    }
    const std::size_t ulen = b[1];
    // The extra 1 is the PLEN byte, which must be there before it is read below. With `ulen` 3 and
    // `plen` 2, PLEN is b[5], the password starts at 6 and `total` is 8.
    if (b.size() < 2 + ulen + 1) {
        return needMore<UserPass>();
    }
    const std::size_t plen = b[2 + ulen];
    const std::size_t total = 2 + ulen + 1 + plen;
    if (b.size() < total) {
        return needMore<UserPass>();
    }
    Step<UserPass> s;
    s.status = Parse::ok;
    s.value.user = textAt(b, 2, ulen);
    s.value.password = textAt(b, 3 + ulen, plen);
    s.used = total;
    return s;
}

Step<proto::Addr> readSocksAddr(std::span<const std::uint8_t> b, std::uint8_t atyp) {
    std::size_t hostLen = 0;
    std::size_t off = 0;
    switch (atyp) {
        case proto::AddrIPv4:
            hostLen = 4;
            break;
        case proto::AddrIPv6:
            hostLen = 16;
            break;
        case proto::AddrDomain:
            // `parseRequest` passes an empty span when exactly its four fixed bytes have arrived,
            // so the length byte may still be missing.
            if (b.empty()) {
                return needMore<proto::Addr>();
            }
            hostLen = b[0];
            off = 1;
            break;
        default:
            return bad<proto::Addr>(Error::errUnsupported);
    }
    // The 2 is the port, so this one check covers the host and port reads below. A 9-byte name
    // gives 1 + 9 + 2 = 12, with the port at b[10].
    const std::size_t total = off + hostLen + 2;
    if (b.size() < total) {
        return needMore<proto::Addr>();
    }
    Step<proto::Addr> s;
    s.status = Parse::ok;
    s.value.Type = static_cast<proto::AddrType>(atyp);
    if (atyp == proto::AddrDomain) {
        s.value.Host = proto::NormalizeHost(textAt(b, off, hostLen));
    } else {
        s.value.IP = b.subspan(off, hostLen);
    }
    s.value.Port = textx::loadBE16(&b[off + hostLen]);
    s.used = total;
    return s;
}

Step<Request> parseRequest(std::span<const std::uint8_t> b) {
    if (b.size() < 4) {
        return needMore<Request>();
    }
    if (b[0] != socksVersion) {
        return bad<Request>();
    }
    auto addr = readSocksAddr(b.subspan(4), b[3]);
    if (addr.status != Parse::ok) {
        // The step types differ, so the outcome is copied over: an incomplete address makes the
        // whole request incomplete, and `errUnsupported` reaches the caller.
        Step<Request> s;
        s.status = addr.status;
        s.ec = addr.ec;
        return s;
    }
    Step<Request> s;
    s.status = Parse::ok;
    s.value.cmd = b[1];
    s.value.rsv = b[2];
    s.value.addr = std::move(addr.value);
    s.used = 4 + addr.used;
    return s;
}

}  // namespace vantu::socks
