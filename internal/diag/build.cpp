// Only this file sees the build settings, so changing them rebuilds one object.
#include "diag/diag.hpp"

#ifndef VANTU_BUILD_VERSION
#define VANTU_BUILD_VERSION ""
#endif
#ifndef VANTU_GIT_REVISION
#define VANTU_GIT_REVISION ""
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
