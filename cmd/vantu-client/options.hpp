#pragma once

#include "flags/flag_set.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantu::client {

/// The command line of vantu-client: one field per flag, read once during startup.
struct Options {
    std::string server;          ///< -server: tunnel server "host:port"
    std::string socks;           ///< -socks: SOCKS5 listen address, empty for none
    std::string http;            ///< -http: HTTP proxy listen address, empty for none
    std::string psk;             ///< -psk: key text (a secret; never log it)
    std::string pskFile;         ///< -psk-file: path of a file holding the key text
    std::string logLevel;        ///< -log-level
    std::string logFile;         ///< -log-file: empty means standard error
    std::int64_t pairs = 0;      ///< -pairs
    std::string obfs;            ///< -obfs: none, http-chunked or video
    std::string obfsHost;        ///< -obfs-host
    bool gzip = false;           ///< -gzip
    std::string user;            ///< -user: proxy username, empty for no authentication
    std::string pass;            ///< -pass: proxy password
    std::string deviceFile;      ///< -device-file
    std::string deviceOS;        ///< -device-os
    bool desktopPAC = false;     ///< -desktop-pac
    bool desktopHTTP = false;    ///< -desktop-http
    bool desktopSOCKS5 = false;  ///< -desktop-socks5
    bool desktopBoth = false;    ///< -desktop-both
    std::string desktopSupport;  ///< -desktop-support: support operation name
    bool checkKey = false;       ///< -check-key

    /// Whether the flag `name` (without dash) was given on the command line, as opposed to
    /// left at its default; the access-link startup asks this of "server" and "obfs".
    bool wasSet(std::string_view name) const { return flags_ != nullptr && flags_->IsSet(name); }

private:
    friend class CommandLine;
    const flags::FlagSet* flags_ = nullptr;
};

/// The parsed command line: the flag set and the options it filled.
///
/// Not copyable or movable: the options refer to the flag set.
class CommandLine {
public:
    CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    /// Parses the arguments after the program name.
    flags::FlagSet::ParseResult Parse(std::span<const std::string> args) {
        return flags_.Parse(args);
    }

    /// The usage text shown for "-h" and after a parse error.
    std::string Usage() const { return flags_.Usage(); }

    const Options& options() const { return options_; }

private:
    Options options_;
    flags::FlagSet flags_;
};

}  // namespace vantu::client
