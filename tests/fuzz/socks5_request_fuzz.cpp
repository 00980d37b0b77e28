// SOCKS5 handshake parsers on arbitrary bytes: each message parser either asks for more,
// refuses, or uses no more bytes than it was given; a parsed request survives re-parsing of
// the same bytes with anything appended.
#include "socks/socks5_parse.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

template <class Step>
void checkUsed(const Step& s, std::size_t size) {
    if (s.status == vantu::socks::Parse::ok && (s.used == 0 || s.used > size)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::socks;
    std::span<const std::uint8_t> in(data, size);
    const auto g = parseGreeting(in);
    checkUsed(g, size);
    if (g.status == Parse::ok) {
        (void)g.value.offers(methodUserPass);
        in = in.subspan(g.used);
    }
    const auto a = parseUserPass(in);
    checkUsed(a, in.size());
    if (a.status == Parse::ok && a.value.user.size() + a.value.password.size() + 3 != a.used) {
        std::abort();
    }
    const auto r = parseRequest(in);
    checkUsed(r, in.size());
    if (r.status == Parse::ok) {
        std::vector<std::uint8_t> more(in.begin(), in.begin() + static_cast<long>(r.used));
        more.push_back(0x42);
        const auto again = parseRequest(more);
        if (again.status != Parse::ok || again.used != r.used ||
            !(again.value.addr == r.value.addr)) {
            std::abort();
        }
    }
    if (!in.empty()) {
        const auto addr = readSocksAddr(in.subspan(1), in[0]);
        checkUsed(addr, in.size() - 1);
    }
    return 0;
}
