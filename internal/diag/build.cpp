// Only this file sees the build settings, so changing them rebuilds one object.
#include "diag/diag.hpp"
#include "vantu_revision.h"  // generated on every build: VANTU_GIT_REVISION

#ifndef VANTU_BUILD_VERSION
#define VANTU_BUILD_VERSION ""
#endif

namespace vantu::diag {

std::string Build() {
    std::string version = VANTU_BUILD_VERSION;
    if (!version.empty()) {
        return version;
    }
    std::string revision = VANTU_GIT_REVISION;
    if (!revision.empty()) {
        return revision;
    }
    return "unknown";
}

}  // namespace vantu::diag
