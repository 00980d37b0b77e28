/*
 * Takes one line from the caller's reader and parses it as a key; bytes after that line stay
 * buffered.
 */
#include "config/desktop_key.hpp"

#include "config/config.hpp"
#include "textx/space.hpp"

namespace vantu::config {

result<ClientKey> readDesktopKey(LineReader& reader) {
    auto line = reader.readLine();
    if (!line) {
        return error_code(Error::ErrInvalidAccessLink);
    }
    return ParseClientKey(textx::trimSpace(line->Text));
}

}  // namespace vantu::config
