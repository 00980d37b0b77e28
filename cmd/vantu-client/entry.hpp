#pragma once

#include <span>
#include <string>

namespace vantu::client {

/// The entry sequence of vantu-client: parse the command line, pick the run mode, read the key,
/// and run check-key mode or hand over to the mode's startup. Returns the exit status (0, or 2
/// for a malformed command line); fatal errors end the process with status 1.
int Main(std::span<const std::string> args);

}  // namespace vantu::client
