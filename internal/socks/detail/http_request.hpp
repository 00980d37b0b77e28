#pragma once

// The HTTP proxy's request as it reads it, private to the package (and its fuzz target).

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace vantu::socks {
class Frontend;
}

namespace vantu::socks::detail {

/// A request as the HTTP proxy reads it: the header whole, the body streamed afterwards.
using HTTPRequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

/// True when the first Proxy-Authorization value carries Basic credentials that the
/// frontend's `checkUserPass` accepts.
bool checkHTTPAuth(const Frontend& f, const HTTPRequestParser& req);

}  // namespace vantu::socks::detail
