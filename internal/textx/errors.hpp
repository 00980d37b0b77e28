#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::textx {

/// Why a "host:port" text does not split, or its port is no number; `message()` is the reason
/// alone, as in "address example.com: missing port in address" once a caller adds the
/// address.
enum class AddressError {
    missingPort = 1,         ///< "missing port in address"
    tooManyColons,           ///< "too many colons in address"
    missingBracket,          ///< "missing ']' in address"
    unexpectedOpenBracket,   ///< "unexpected '[' in address"
    unexpectedCloseBracket,  ///< "unexpected ']' in address"
    badPort,                 ///< "invalid port": not a decimal number from 0 to 65535
};

const boost::system::error_category& addressCategory() noexcept;

inline boost::system::error_code make_error_code(AddressError e) noexcept {
    return {static_cast<int>(e), addressCategory()};
}

}  // namespace vantu::textx

template <>
struct boost::system::is_error_code_enum<vantu::textx::AddressError> : std::true_type {};
