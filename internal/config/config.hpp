#pragma once

#include "config/key.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::config {

/// Largest key file accepted, in bytes: a 256-byte key text plus a line ending.
inline constexpr std::size_t credentialFileLimit = 258;

/// The client key of plain mode, from the value of the key flag and the path of the key-file
/// flag (at most one may be given). Key-file errors are the system's errno codes.
result<ClientKey> ReadClientKey(std::string_view value, std::string_view file);

/// Returns `value` unchanged when `file` is empty; otherwise the content of `file` (at most
/// `limit` bytes, else ErrCredentialTooLarge) with surrounding white space removed. Giving both
/// is ErrChooseKeySource.
result<std::string> readCredential(std::string_view value, std::string_view file,
                                   std::size_t limit);

/// `s` without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

}  // namespace vantu::config
