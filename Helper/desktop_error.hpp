#pragma once

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace tobiri {

/// A failure worded for the user. Its text is what a reply to the desktop application carries.
///
/// The helper's own failures carry one of its fixed Russian texts; failures of the platform
/// (files, property lists) carry the platform's own description.
struct DesktopError {
    /// The text shown to the user; also the localized description.
    std::string errorDescription;

    /// Same text; named after what the reply path reads.
    const std::string& localizedDescription() const { return errorDescription; }

    friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

/// Value or failure of a helper operation. Expected failures never throw.
template <class T>
using Result = boost::system::result<T, DesktopError>;

/// Shorthand for building a failed `Result`.
inline DesktopError fail(std::string text) {
    return DesktopError{std::move(text)};
}

/// Only reached when code calls `value()` on a failed result, which is a programming error.
[[noreturn]] inline void throw_exception_from_error(const DesktopError& e,
                                                    const boost::source_location&) {
    throw std::logic_error(e.errorDescription);
}

}  // namespace tobiri
