#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vantu::client {

/// One fatal line: local date and time "YYYY/MM/DD HH:MM:SS", a space, the message and a newline.
std::string fatalLine(std::string_view message, std::time_t now);

/// Writes the fatal line for `message` on standard error and ends the process with status 1.
/// Startup failures only: nothing is served yet, so nothing needs an orderly shutdown.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vantu::client
