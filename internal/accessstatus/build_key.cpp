#include "accessstatus/accessstatus.hpp"

// The build setting reaches this one file only, so changing it rebuilds just this object.
#ifndef VANTU_ACCESS_STATUS_KEY
#define VANTU_ACCESS_STATUS_KEY ""
#endif

namespace vantu::accessstatus {

std::string_view BuildVerificationKey() {
    return VANTU_ACCESS_STATUS_KEY;
}

}  // namespace vantu::accessstatus
