#pragma once

#include <boost/system/error_category.hpp>

#include <string>

namespace vantu::asiox {

/// Base of every package's error category.
///
/// `message()` of a package error is its exact user-visible text, prefix included
/// ("proto: short buffer"), so `ec.message()` is what logs and fatal lines print.
/// The hooks let the diagnostic classifier see through a package's errors without
/// knowing the package: a category may name a reason of its own for a value, and may say
/// that a value is a timeout or a failed name lookup.
class ClassifiedCategory : public boost::system::error_category {
public:
    /// The diagnostic reason of this value, or empty when the classifier's table applies.
    virtual std::string diagnosticReason(int /*ev*/) const { return {}; }
    /// Whether this value reports itself as a timeout.
    virtual bool isTimeout(int /*ev*/) const { return false; }
    /// Whether this value is a failure of name resolution (a lookup that gave nothing usable).
    virtual bool isNameResolution(int /*ev*/) const { return false; }

protected:
    ClassifiedCategory() = default;
    ~ClassifiedCategory() = default;
};

}  // namespace vantu::asiox
