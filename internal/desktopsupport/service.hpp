#pragma once

#include <string_view>

namespace vantu::desktopsupport {

/// `ServiceBaseURL`: the HTTPS origin of the product's web service (scheme and host, no
/// trailing slash), fixed when the program is built. The operations append their paths to it.
std::string_view ServiceBaseURL();

}  // namespace vantu::desktopsupport
