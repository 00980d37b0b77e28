#pragma once

#include <string_view>

namespace tobiri {

/// Whether `text` is a PAC URL of the exact shape the client publishes:
/// http://127.0.0.1:<port 1024..65535>/<16 to 64 base32 letters>.pac and nothing else.
bool localPAC(std::string_view text);

}  // namespace tobiri
