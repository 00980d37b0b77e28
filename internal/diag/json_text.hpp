#pragma once

#include "diag/log.hpp"

#include <chrono>
#include <string>
#include <string_view>

// The pieces of an event line. Kept apart from the logger so that they can be tested and
// measured on their own.
namespace vantu::diag::detail {

/// Appends `s` as a JSON string: quotes, backslashes and control characters escaped, and
/// each byte that is not part of valid UTF-8 replaced by U+FFFD, so every line parses.
void appendString(std::string& out, std::string_view s);

/// Appends `t` in UTC as RFC 3339 with up to nine fractional digits, trailing zeros of the
/// fraction dropped (no fraction at all when it is zero), and the zone "Z".
void appendTime(std::string& out, std::chrono::system_clock::time_point t);

/// Appends a JSON string, integer or boolean.
void appendValue(std::string& out, const AttrValue& value);

/// Appends `,"key":value`.
void appendMember(std::string& out, std::string_view key, const AttrValue& value);

}  // namespace vantu::diag::detail
