#pragma once

#include "clientcore/client.hpp"
#include "diag/log.hpp"
#include "start.hpp"

#include <string>

namespace vantu::client {

/// What the startup steps shared by every tunnel run produce.
struct Startup {
    /// The leg mode after the access-link rule ("video" when an access link came without -obfs).
    std::string mode;
    /// The server address: -server, or the access link's endpoint when -server was not given.
    std::string server;
    /// The diagnostic log; its closer (a log file) is closed when the run ends.
    diag::Opened log;
    /// The log with the "transport" attribute.
    diag::Logger logger;
    /// The transport configuration, device identity included for access links.
    clientcore::Config config;
};

/// The access-link endpoint, the diagnostic log and the transport configuration with the
/// device identity. Every failure is fatal.
Startup sharedStartup(const StartArgs& args);

}  // namespace vantu::client
