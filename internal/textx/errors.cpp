/*
 * Supplies the texts behind `AddressError`: `make_error_code` pairs a value with the category
 * returned here, and Boost calls `message` with the number.
 */
#include "textx/errors.hpp"

#include <string>

namespace vantu::textx {
namespace {

class AddressCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "address"; }
    std::string message(int ev) const override {
        switch (static_cast<AddressError>(ev)) {
            case AddressError::missingPort:
                return "missing port in address";
            case AddressError::tooManyColons:
                return "too many colons in address";
            case AddressError::missingBracket:
                return "missing ']' in address";
            case AddressError::unexpectedOpenBracket:
                return "unexpected '[' in address";
            case AddressError::unexpectedCloseBracket:
                return "unexpected ']' in address";
            case AddressError::badPort:
                return "invalid port";
        }
        // Reached by numbers that are no enumerator, such as 0, since an error code can hold any
        // int.
        return "malformed address";
    }
};

}  // namespace

const boost::system::error_category& addressCategory() noexcept {
    // The category has no id of its own, so Boost compares it by address; all codes must share
    // this one instance.
    static const AddressCategory instance;
    return instance;
}

}  // namespace vantu::textx
