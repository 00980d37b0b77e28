/*
 * Reduces an error code to a short word for diagnostics. Class first asks the error's own category
 * for a reason, then goes through the helper predicates from specific to general, and the first
 * match wins. The order matters because a code can fit more than one test.
 */
#include "asiox/errors.hpp"
#include "diag/diag.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>

#include <initializer_list>

namespace vantu::diag {
namespace {

namespace asio_error = boost::asio::error;
namespace http = boost::beast::http;
namespace errc = boost::system::errc;
using boost::system::error_code;

// The pointer form of dynamic_cast gives null for categories of other libraries, which callers use
// as the test.
const asiox::ClassifiedCategory* classified(const error_code& ec) {
    return dynamic_cast<const asiox::ClassifiedCategory*>(&ec.category());
}

// Generic conditions match a system error whether it arrives in the system or the
// generic category; a comparison with an Asio enum value would match only the first.
bool isAny(const error_code& ec, std::initializer_list<errc::errc_t> conditions) {
    for (auto condition : conditions) {
        if (ec == condition) {
            return true;
        }
    }
    return false;
}

bool isCanceled(const error_code& ec) {
    return ec == asiox::Error::canceled || ec == asio_error::operation_aborted ||
           isAny(ec, {errc::operation_canceled});
}

// Covers library deadlines and whatever a classified category calls a timeout. The system's
// timed_out is tested separately, near the end of Class.
bool isDeadline(const error_code& ec) {
    if (ec == asiox::Error::deadlineExceeded || ec == asiox::Error::ioTimeout ||
        ec == boost::beast::error::timeout) {
        return true;
    }
    const auto* category = classified(ec);
    return category != nullptr && category->isTimeout(ec.value());
}

// An orderly end and a cut-off message or TLS stream are deliberately one class.
bool isEndOfStream(const error_code& ec) {
    return ec == asio_error::eof || ec == http::error::end_of_stream ||
           ec == http::error::partial_message || ec == boost::asio::ssl::error::stream_truncated ||
           ec == asiox::Error::closedPipe || ec == asiox::Error::unexpectedEOF;
}

// A classified category decides alone; the Asio codes are compared only for other categories.
bool isDNS(const error_code& ec) {
    if (const auto* category = classified(ec); category != nullptr) {
        return category->isNameResolution(ec.value());
    }
    return ec == asio_error::host_not_found || ec == asio_error::host_not_found_try_again ||
           ec == asio_error::no_data || ec == asio_error::no_recovery ||
           ec.category() == asio_error::get_netdb_category() ||
           ec.category() == asio_error::get_addrinfo_category();
}

}  // namespace

std::string Class(const error_code& ec) {
    // Comes before the success test, so a category may name a reason even for value 0. An empty
    // reason falls through to the general tests.
    if (const auto* category = classified(ec)) {
        if (auto reason = category->diagnosticReason(ec.value()); !reason.empty()) {
            return reason;
        }
    }
    // No error means that the connection ended on purpose.
    if (!ec) {
        return "shutdown";
    }
    if (isCanceled(ec)) {
        return "canceled";
    }
    if (isDeadline(ec)) {
        return "timeout";
    }
    if (isEndOfStream(ec)) {
        return "eof";
    }
    if (isAny(ec, {errc::connection_reset})) {
        return "connection_reset";
    }
    if (isAny(ec, {errc::connection_refused})) {
        return "connection_refused";
    }
    // An unreachable host and an unreachable network share one word.
    if (isAny(ec, {errc::network_unreachable, errc::host_unreachable})) {
        return "network_unreachable";
    }
    // Using a descriptor that is already closed counts as a closed connection, like a broken pipe.
    if (isAny(ec, {errc::broken_pipe, errc::bad_file_descriptor}) || ec == asiox::Error::closed ||
        ec == asio_error::bad_descriptor) {
        return "connection_closed";
    }
    if (isDNS(ec)) {
        return "dns_error";
    }
    // Asked after the DNS test, so a name resolution error is reported as such first.
    if (isAny(ec, {errc::timed_out}) || ec == asio_error::timed_out) {
        return "timeout";
    }
    // The fallback, so the result is never empty.
    return "io_or_protocol_error";
}

}  // namespace vantu::diag
