#pragma once

#include "config/key.hpp"
#include "config/line_reader.hpp"

namespace vantu::config {

/// The client key of the desktop modes and of check-key mode: the first line of standard input,
/// trimmed and parsed. A failed read (other than the end of input, whose bytes are used) is
/// ErrInvalidAccessLink; an empty line is ErrInvalidKey.
result<ClientKey> readDesktopKey(LineReader& reader);

}  // namespace vantu::config
