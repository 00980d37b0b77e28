// tobiri-proxy-helper: runs as root, switches every enabled network service to the PAC URL
// the desktop application hands over, and always puts the previous settings back.
#include "console_administrator.hpp"
#include "launch_checks.hpp"
#include "linux_code_signing.hpp"
#include "linux_preferences_store.hpp"
#include "linux_system.hpp"
#include "proxy_daemon.hpp"
#include "proxy_ipc.hpp"
#include "proxy_preferences.hpp"
#include "unix_ipc_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#ifndef TOBIRI_TEAM_KEY
#define TOBIRI_TEAM_KEY ""
#endif

namespace {

// Where things live. The defaults keep the system's own locations; each can be moved with a
// flag so the helper can run, and be tested, anywhere on this machine.
struct Options {
    std::string applications = "/Applications";
    std::string stateFolder = tobiri::ProxyIPC::stateFolder;
    std::string preferences = "/Library/Preferences/SystemConfiguration/preferences.plist";
    std::string socket = "/var/run/" + tobiri::ProxyIPC::serviceName;
    std::string consoleSeat = "/run/systemd/seats/seat0";
    std::string adminGroup = "admin";
};

const char* usage =
    "usage: tobiri-proxy-helper [--applications DIR] [--state-folder DIR] [--preferences FILE]\n"
    "                           [--socket PATH] [--console-seat FILE] [--admin-group NAME]\n";

bool parse(int argc, char** argv, Options& o) {
    const std::map<std::string, std::string*> flags{
        {"--applications", &o.applications}, {"--state-folder", &o.stateFolder},
        {"--preferences", &o.preferences},   {"--socket", &o.socket},
        {"--console-seat", &o.consoleSeat},  {"--admin-group", &o.adminGroup}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return false;
        }
        const auto it = flags.find(arg);
        if (it == flags.end() || value.empty()) {
            return false;
        }
        *it->second = value;
    }
    return true;
}

void systemLog(const std::string& line) {
    std::fprintf(stderr, "tobiri-proxy-helper: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tobiri;
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(usage, stderr);
        return 2;
    }

    LinuxLaunchEnvironment environment;
    // Only code signed with the team key pinned at build time passes; without one, nothing does.
    LinuxCodeSigning signing(parseTeamKey(TOBIRI_TEAM_KEY));
    auto identity = launchChecks(environment, signing, options.applications);
    if (!identity) {
        std::fprintf(stderr, "%s\n", identity.error().errorDescription.c_str());
        return 1;
    }

    LinuxPreferencesStore store(options.preferences);
    PosixStateFiles files;
    ProxyPreferences preferences(options.stateFolder, store, files);
    ThreadSerialQueue queue;
    LinuxConsoleUser console(options.consoleSeat);
    PosixAccountDatabase accounts;
    ProxyDaemon daemon(
        preferences, queue,
        [&](std::uint32_t uid) {
            return isConsoleAdministrator(uid, console, accounts, options.adminGroup);
        },
        systemLog);

    // Settings an earlier run left behind come back before anyone can connect.
    queue.sync([&] { daemon.recover(); });

    boost::asio::io_context io(1);
    UnixIpcListener listener(io, daemon, signing, identity->requirement);
    if (auto listening = listener.listen(options.socket); !listening) {
        systemLog(listening.error().errorDescription);
        return 1;
    }

    // The handler waits, on the queue, for the request in progress, restores, and leaves
    // before any further queued request can run. Peer checks run elsewhere and cannot delay
    // it; the process ends without waiting for them.
    std::signal(SIGPIPE, SIG_IGN);
    boost::asio::signal_set terminate(io, SIGTERM);
    terminate.async_wait([&](boost::system::error_code ec, int) {
        if (ec) {
            return;
        }
        listener.invalidate();
        queue.sync([&] { daemon.recover(); });
        std::fflush(nullptr);
        std::_Exit(0);
    });

    listener.activate();
    io.run();
    return 0;
}
