#include "config/desktop_key.hpp"

#include "config/config.hpp"

namespace vantu::config {

result<ClientKey> readDesktopKey(LineReader& reader) {
    auto line = reader.readLine();
    if (!line) {
        return error_code(Error::ErrInvalidAccessLink);
    }
    return ParseClientKey(trimSpace(line->Text));
}

}  // namespace vantu::config
