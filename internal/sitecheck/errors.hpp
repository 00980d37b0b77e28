/*
 * Declares the site check's error code and its conversion to `error_code`.
 */
#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::sitecheck {

enum class Error {
    // Starts at 1 because 0 means success in an `error_code`.
    errBadPort = 1,  // "sitecheck: invalid port"
};

const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::sitecheck

template <>
struct boost::system::is_error_code_enum<vantu::sitecheck::Error> : std::true_type {};
