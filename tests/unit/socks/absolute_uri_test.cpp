// The HTTP proxy's split of an absolute request URI: scheme and authority by the URI grammar,
// path and query handed on exactly as the client wrote them.
#include "socks/detail/http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::socks::detail {
namespace {

struct URICase {
    std::string target;
    AbsoluteURI::Kind kind;
    std::string authority{};
    std::string host{};
    std::string port{};
    std::string originForm{};
};

TEST(AbsoluteURI, SplitsSchemeAndAuthorityAndKeepsPathAndQueryAsWritten) {
    const std::vector<URICase> cases = {
        {"http://example.com/a?b=1", AbsoluteURI::ok, "example.com", "example.com", "", "/a?b=1"},
        {"http://Origin.Test:8080/hello?x=1|2", AbsoluteURI::ok, "Origin.Test:8080", "Origin.Test",
         "8080", "/hello?x=1|2"},
        {"HTTPS://example.com/x", AbsoluteURI::ok, "example.com", "example.com", "", "/x"},
        {"http://example.com", AbsoluteURI::ok, "example.com", "example.com", "", "/"},
        {"http://example.com?a=1", AbsoluteURI::ok, "example.com", "example.com", "", "/?a=1"},
        {"http://u:p@example.com:81/", AbsoluteURI::ok, "example.com:81", "example.com", "81", "/"},
        {"http://example.com:/x", AbsoluteURI::ok, "example.com:", "example.com", "", "/x"},
        {"http://[::1]:8080/", AbsoluteURI::ok, "[::1]:8080", "::1", "8080", "/"},
        {"http://192.0.2.1/", AbsoluteURI::ok, "192.0.2.1", "192.0.2.1", "", "/"},
        {"http://example.com/a/../b%zz^{}", AbsoluteURI::ok, "example.com", "example.com", "",
         "/a/../b%zz^{}"},
        {"http://example.com/p?u=http://other/", AbsoluteURI::ok, "example.com", "example.com", "",
         "/p?u=http://other/"},
        {"http://example.com/p#frag", AbsoluteURI::ok, "example.com", "example.com", "", "/p#frag"},
        {"http://example.com:99999/", AbsoluteURI::ok, "example.com:99999", "example.com", "99999",
         "/"},  // the port's range is the dialler's to refuse
        // No host to forward to: answered 400.
        {"/index.html", AbsoluteURI::noHost},
        {"*", AbsoluteURI::noHost},
        {"/path?next=http://example.com/", AbsoluteURI::noHost},
        {"mailto:someone@example.com", AbsoluteURI::noHost},
        {"1http://example.com/", AbsoluteURI::noHost},
        {"://example.com/", AbsoluteURI::noHost},
        {"http:///x", AbsoluteURI::noHost},
        {"http://:80/", AbsoluteURI::noHost},
        {"http://[v1.future]/", AbsoluteURI::noHost},
        // A malformed authority: the connection ends without an answer.
        {"http://example.com:8o/", AbsoluteURI::bad},
        {"http://[::1:80/", AbsoluteURI::bad},
        {"http://[::1]x/", AbsoluteURI::bad},
        {"http://exa|mple.com/", AbsoluteURI::bad},
    };
    for (const auto& c : cases) {
        const AbsoluteURI u = parseAbsoluteURI(c.target);
        EXPECT_EQ(u.kind, c.kind) << c.target;
        if (u.kind == AbsoluteURI::ok && c.kind == AbsoluteURI::ok) {
            EXPECT_EQ(u.authority, c.authority) << c.target;
            EXPECT_EQ(u.host, c.host) << c.target;
            EXPECT_EQ(u.port, c.port) << c.target;
            EXPECT_EQ(u.originForm, c.originForm) << c.target;
        }
    }
}

}  // namespace
}  // namespace vantu::socks::detail
