/*
 * Returns the service origin that the build settings define.
 */
#include "desktopsupport/service.hpp"

namespace vantu::desktopsupport {

std::string_view ServiceBaseURL() {
    return VANTU_SERVICE_BASE_URL;
}

}  // namespace vantu::desktopsupport
