/*
 * Checks how diag::Class turns an error_code into the short reason string used for diagnostics. A
 * table pairs error codes from several sources (a fake category, asiox, Asio, Beast, TLS, errno
 * values) with the class expected for them, and one loop compares the two. The fake category
 * stands in for a package that classifies its own errors, which lets the table pin the precedence
 * between a code's own reason, its timeout flag and the general fallback.
 */
#include "asiox/errors.hpp"
#include "diag/diag.hpp"
#include "diag/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using boost::system::error_code;
using vantu::diag::Class;
namespace asio_error = boost::asio::error;

// A package category like the segment transport's: some values name their own reason,
// some report themselves as timeouts, one does both.
enum class Fake { httpStatus = 1, authFailed, slowPeer, reasonAndTimeout, plain };

// Derives from ClassifiedCategory so that Class can query diagnosticReason and isTimeout. A plain
// Boost category offers neither of these.
class FakeCategory final : public vantu::asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "fake"; }
    // The text is the same for all values, so a failure message built from it cannot tell the fake
    // rows apart; the table's `what` label does that.
    std::string message(int) const override { return "fake: error"; }
    std::string diagnosticReason(int ev) const override {
        switch (static_cast<Fake>(ev)) {
            case Fake::httpStatus:
                return "http_503";
            case Fake::authFailed:
                return "response_authentication_failed";
            case Fake::reasonAndTimeout:
                return "http_504";
            default:
                // slowPeer and plain end up here. With no reason of their own, their class comes
                // from later steps: slowPeer becomes "timeout" through isTimeout, plain falls
                // through to "io_or_protocol_error".
                return {};
        }
    }
    bool isTimeout(int ev) const override {
        return ev == static_cast<int>(Fake::slowPeer) ||
               ev == static_cast<int>(Fake::reasonAndTimeout);
    }
};

// An error_code keeps a pointer to its category rather than a copy, so this object has to outlive
// the codes made from it; namespace scope ensures that.
const FakeCategory fakeCategory;

// Fake starts at 1, so no code built here has the value 0, which Boost.System treats as success by
// default.
error_code fake(Fake f) {
    return {static_cast<int>(f), fakeCategory};
}

error_code sys(int ev) {
    return {ev, boost::system::system_category()};
}

// The same errno value in the system and generic categories gives two unequal error_codes. Rows
// such as ECONNRESET therefore appear in both forms, so that a comparison covering just one
// category would fail the test.
error_code gen(int ev) {
    return {ev, boost::system::generic_category()};
}

TEST(Class, FollowsTheTableInOrder) {
    struct Case {
        const char* what;
        error_code ec;
        std::string want;
    };
    // Order matters where a code fits two classes: reasonAndTimeout gives "http_504" and also
    // reports a timeout, and "http_504" must win. A default-constructed code means no error and
    // maps to "shutdown".
    const Case cases[] = {
        {"own reason", fake(Fake::httpStatus), "http_503"},
        {"own reason, other text", fake(Fake::authFailed), "response_authentication_failed"},
        {"own reason wins over timeout", fake(Fake::reasonAndTimeout), "http_504"},
        {"no error", {}, "shutdown"},
        {"context canceled", vantu::asiox::Error::canceled, "canceled"},
        {"operation aborted", asio_error::operation_aborted, "canceled"},
        {"ECANCELED generic", gen(ECANCELED), "canceled"},
        {"context deadline", vantu::asiox::Error::deadlineExceeded, "timeout"},
        {"i/o timeout", vantu::asiox::Error::ioTimeout, "timeout"},
        {"beast timeout", boost::beast::error::timeout, "timeout"},
        {"category says timeout", fake(Fake::slowPeer), "timeout"},
        {"eof", asio_error::eof, "eof"},
        {"http end of stream", boost::beast::http::error::end_of_stream, "eof"},
        {"http partial message", boost::beast::http::error::partial_message, "eof"},
        {"tls truncated", boost::asio::ssl::error::stream_truncated, "eof"},
        {"closed pipe", vantu::asiox::Error::closedPipe, "eof"},
        {"unexpected end of input", vantu::asiox::Error::unexpectedEOF, "eof"},
        {"ECONNRESET", sys(ECONNRESET), "connection_reset"},
        {"ECONNRESET generic", gen(ECONNRESET), "connection_reset"},
        {"asio connection_reset", asio_error::connection_reset, "connection_reset"},
        {"ECONNREFUSED", sys(ECONNREFUSED), "connection_refused"},
        {"ECONNREFUSED generic", gen(ECONNREFUSED), "connection_refused"},
        {"ENETUNREACH", sys(ENETUNREACH), "network_unreachable"},
        {"EHOSTUNREACH generic", gen(EHOSTUNREACH), "network_unreachable"},
        {"EPIPE", sys(EPIPE), "connection_closed"},
        {"EPIPE generic", gen(EPIPE), "connection_closed"},
        {"closed connection", vantu::asiox::Error::closed, "connection_closed"},
        {"bad descriptor", asio_error::bad_descriptor, "connection_closed"},
        {"host not found", asio_error::host_not_found, "dns_error"},
        {"try again", asio_error::host_not_found_try_again, "dns_error"},
        {"no data", asio_error::no_data, "dns_error"},
        {"no recovery", asio_error::no_recovery, "dns_error"},
        {"addrinfo", asio_error::service_not_found, "dns_error"},
        {"ETIMEDOUT", sys(ETIMEDOUT), "timeout"},
        {"ETIMEDOUT generic", gen(ETIMEDOUT), "timeout"},
        {"EACCES", sys(EACCES), "io_or_protocol_error"},
        {"http protocol", boost::beast::http::error::bad_version, "io_or_protocol_error"},
        {"category without reason", fake(Fake::plain), "io_or_protocol_error"},
        {"own package error", vantu::diag::Error::ErrEventTooLarge, "io_or_protocol_error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Class(c.ec), c.want) << c.what << ": " << c.ec.message();
    }
}

}  // namespace
