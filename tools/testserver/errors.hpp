#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::testserver {

using boost::system::error_code;

/// Errors of the test tunnel server. `message()` gives the full text.
enum class Error {
    errPreamble = 1,      ///< "testserver: bad leg preamble"
    errPartnerTimeout,    ///< "testserver: the other leg of the pair did not arrive"
    errPendingLimit,      ///< "testserver: too many legs waiting for their pair"
    errDuplicateLeg,      ///< "testserver: second leg with the same role and session id"
    errPairLimit,         ///< "testserver: pair limit reached"
    errProtocol,          ///< "testserver: protocol violation"
    errRefused,           ///< "testserver: pair refused by admission policy"
    errWindow,            ///< "testserver: client sent beyond its window"
    errTargetNotAllowed,  ///< "testserver: target not allowed"
    errResolve,           ///< "testserver: target name did not resolve"
    errServerClosed,      ///< "testserver: server closed"
};

const asiox::ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::testserver

template <>
struct boost::system::is_error_code_enum<vantu::testserver::Error> : std::true_type {};
