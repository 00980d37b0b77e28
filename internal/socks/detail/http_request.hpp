#pragma once

// The HTTP proxy's request as it reads it, private to the package (and its fuzz target).

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>
#include <string_view>

namespace vantu::socks {
class Frontend;
}

namespace vantu::socks::detail {

/// A request as the HTTP proxy reads it: the header whole, the body streamed afterwards.
using HTTPRequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

/// The parts of an absolute request URI that forwarding needs.
struct AbsoluteURI {
    enum Kind {
        ok,      ///< the fields are set
        noHost,  ///< origin form, "*", an opaque URI, no host or one that cannot be dialled
        bad,     ///< a malformed authority: not a request line at all
    } kind = noHost;
    std::string authority;   ///< host[:port] as written, without user information
    std::string host;        ///< as written, without brackets
    std::string port;        ///< may be empty
    std::string originForm;  ///< path and query as written; "/" for an empty path
};

/// Splits a request target in absolute form ("http://host:port/path?query").
AbsoluteURI parseAbsoluteURI(std::string_view target);

/// True when the first Proxy-Authorization value carries Basic credentials that the
/// frontend's `checkUserPass` accepts.
bool checkHTTPAuth(const Frontend& f, const HTTPRequestParser& req);

}  // namespace vantu::socks::detail
