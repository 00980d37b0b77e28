#include "entry.hpp"

#include "config/config.hpp"
#include "config/desktop_key.hpp"
#include "config/line_reader.hpp"
#include "fatal.hpp"
#include "options.hpp"
#include "start.hpp"

#include <cstdio>
#include <optional>
#include <unistd.h>

namespace vantu::client {
namespace {

void printError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The name of the one desktop flag that is set, or empty; fatal when more than one is.
std::string desktopModeOf(const Options& o) {
    const std::pair<bool, const char*> modes[] = {
        {o.desktopPAC, "desktop-pac"},
        {o.desktopHTTP, "desktop-http"},
        {o.desktopSOCKS5, "desktop-socks5"},
        {o.desktopBoth, "desktop-both"},
    };
    std::string mode;
    int count = 0;
    for (const auto& [on, name] : modes) {
        if (on) {
            mode = name;
            ++count;
        }
    }
    if (count > 1) {
        fatal("choose only one desktop proxy mode");
    }
    return mode;
}

}  // namespace

int Main(std::span<const std::string> args) {
    CommandLine commandLine;
    const auto parsed = commandLine.Parse(args);
    if (parsed.Result == flags::FlagSet::Outcome::Help) {
        printError(commandLine.Usage());
        return 0;
    }
    if (parsed.Result == flags::FlagSet::Outcome::Error) {
        printError(parsed.Message + "\n" + commandLine.Usage());
        return 2;
    }
    const Options& options = commandLine.options();

    // A support run looks at nothing else: no key, no log, no other flag.
    if (!options.desktopSupport.empty()) {
        if (runSupport(options.desktopSupport, STDIN_FILENO, STDOUT_FILENO)) {
            fatal("desktop support operation failed");
        }
        return 0;
    }

    const std::string desktopMode = desktopModeOf(options);
    const bool localDesktop = desktopMode == "desktop-http" || desktopMode == "desktop-socks5" ||
                              desktopMode == "desktop-both";

    // In the desktop modes standard input is the control channel; this reader stays its only
    // reader for the rest of the process.
    std::optional<config::LineReader> input;
    config::result<config::ClientKey, asiox::DetailedError> key = config::ClientKey{};
    if (!desktopMode.empty() || options.checkKey) {
        input.emplace(STDIN_FILENO);
        auto desktopKey = config::readDesktopKey(*input);
        if (!desktopKey) {
            fatal(desktopKey.error().message());
        }
        key = std::move(*desktopKey);
    } else {
        key = config::ReadClientKey(options.psk, options.pskFile);
    }
    if (!key) {
        fatal(key.error().message());
    }

    if (options.checkKey) {
        if (key->Host.empty()) {
            fatal("expected an access link");
        }
        return 0;
    }

    const StartArgs start{options, desktopMode, localDesktop, std::move(*key),
                          input ? &*input : nullptr};
    if (!desktopMode.empty()) {
        return runDesktop(start);
    }
    return runPlain(start);
}

}  // namespace vantu::client
