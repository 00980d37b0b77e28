#pragma once

#include "asiox/errors.hpp"
#include "config/key.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::config {

/// Largest key file accepted, in bytes: a 256-byte key text plus a line ending.
inline constexpr std::size_t credentialFileLimit = 258;

/// The client key of plain mode, from the value of the key flag and the path of the key-file
/// flag (at most one may be given). Key-file errors carry the system's errno codes, and
/// their texts name the operation and the path.
result<ClientKey, asiox::DetailedError> ReadClientKey(std::string_view value,
                                                      std::string_view file);

/// Returns `value` unchanged when `file` is empty; otherwise the content of `file` (at most
/// `limit` bytes, else ErrCredentialTooLarge) with surrounding white space removed. Giving both
/// is ErrChooseKeySource. Only a regular file is read: a FIFO or a device is refused at once.
result<std::string, asiox::DetailedError> readCredential(std::string_view value,
                                                         std::string_view file, std::size_t limit);

}  // namespace vantu::config
