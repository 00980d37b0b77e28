// The HTTP proxy's request parser on arbitrary bytes, with the proxy's own limits: the
// header whole, the body streamed through a fixed buffer. Also runs the authorization check
// and the target conversions on whatever parses.
#include "socks/detail/http_request.hpp"
#include "socks/socks.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    using namespace vantu::socks;
    detail::HTTPRequestParser p;
    p.header_limit(static_cast<std::uint32_t>(httpHeaderLimit));
    p.body_limit(boost::none);
    p.eager(true);
    boost::beast::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(data, size), ec);
    if (ec || !p.is_header_done()) {
        return 0;
    }
    Frontend f;
    f.Username = "user";
    f.Password = "secret";
    (void)detail::checkHTTPAuth(f, p);
    (void)hostPortToAddr(p.get().target());
    (void)detail::parseAbsoluteURI(p.get().target());
    char chunk[256];
    for (int i = 0; i < 100000 && !p.is_done() && used < size; ++i) {
        p.get().body().data = chunk;
        p.get().body().size = sizeof(chunk);
        const std::size_t n = p.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            break;
        }
        if (p.get().body().size > sizeof(chunk) || n > size - used) {
            std::abort();
        }
        used += n;
        if (n == 0 && p.get().body().size == sizeof(chunk)) {
            break;  // nothing consumed and nothing produced: the parser needs more input
        }
    }
    return 0;
}
