#pragma once

#include "config/key.hpp"
#include "config/line_reader.hpp"
#include "options.hpp"

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace vantu::client {

/// What the entry sequence hands to the startup of a tunnel run (plain or desktop).
struct StartArgs {
    /// The parsed command line.
    const Options& options;
    /// "desktop-pac", "desktop-http", "desktop-socks5", "desktop-both", or empty in plain mode.
    std::string desktopMode;
    /// True for the three desktop modes that serve loopback proxies themselves.
    bool localDesktop = false;
    /// The client key; `key.Host` is empty for a bare hexadecimal key.
    config::ClientKey key;
    /// Desktop modes: the one reader of standard input, which already gave the key line and
    /// now holds the configuration and command lines. Null in plain mode.
    config::LineReader* input = nullptr;
};

/// Plain mode: the pool behind the local SOCKS5 and HTTP listeners until a signal. Returns the
/// process exit status; fatal startup errors end the process.
int runPlain(const StartArgs& args);

/// The desktop modes: lazily started upstream, loopback proxies or the PAC server, and the
/// command loop on `args.input`. Returns the process exit status.
int runDesktop(const StartArgs& args);

/// One support operation of the desktop application, reading its request from `inputFd` and
/// writing its answer to `outputFd`. An error ends the process with a fatal line.
boost::system::error_code runSupport(std::string_view operation, int inputFd, int outputFd);

}  // namespace vantu::client
