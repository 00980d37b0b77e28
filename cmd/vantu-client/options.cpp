/*
 * Declares the command line: each flag is tied to a field of the options, with a default and a
 * help text. Construction only registers the flags; the arguments are read by Parse, so that call
 * comes before any use of the options. The options keep a pointer back to the flag set for
 * questions about which flags were given.
 */
#include "options.hpp"

namespace vantu::client {

CommandLine::CommandLine() : flags_("vantu-client") {
    Options& o = options_;
    // wasSet needs this pointer because a field cannot show where its value came from. With an
    // access link, `-obfs none` keeps "none", while leaving the flag out makes sharedStartup
    // choose "video".
    o.flags_ = &flags_;
    flags::FlagSet& f = flags_;
    f.String("server", &o.server, "127.0.0.1:8443", "vantu-server address host:port");
    f.String("socks", &o.socks, "127.0.0.1:1080", "local SOCKS5 listen address");
    f.String("http", &o.http, "127.0.0.1:1081", "local HTTP proxy listen address");
    f.String("psk", &o.psk, "", "vantu access key or 32-byte hexadecimal key");
    f.String("psk-file", &o.pskFile, "", "read the client key from a file");
    f.String("log-level", &o.logLevel, "info", "diagnostic log level");
    f.String("log-file", &o.logFile, "", "write rotating JSON diagnostics to this file");
    // sharedStartup clamps this to -1 through 65536 before narrowing it to int, so 100000 becomes
    // 65536.
    f.Int("pairs", &o.pairs, 3, "number of connection pairs");
    f.String("obfs", &o.obfs, "none", "obfs wrapper: none | http-chunked | video");
    f.String("obfs-host", &o.obfsHost, "",
             "Host header for http-chunked (default: -server address)");
    f.Bool("gzip", &o.gzip, true, "gzip Content-Encoding for http-chunked (both ends must match)");
    f.String("user", &o.user, "", "proxy username (empty = no auth)");
    f.String("pass", &o.pass, "", "proxy password");
    f.String("device-file", &o.deviceFile, "", "path to the persistent CLI installation key");
    f.String("device-os", &o.deviceOS, "", "OS name and version to include in the device proof");
    f.Bool("desktop-pac", &o.desktopPAC, false,
           "run a loopback HTTP proxy and PAC server for the desktop app");
    f.Bool("desktop-http", &o.desktopHTTP, false,
           "run an authenticated loopback HTTP proxy for the desktop app");
    f.Bool("desktop-socks5", &o.desktopSOCKS5, false,
           "run a loopback SOCKS5 proxy for the desktop app");
    f.Bool("desktop-both", &o.desktopBoth, false,
           "run loopback HTTP and SOCKS5 proxies for the desktop app");
    f.String("desktop-support", &o.desktopSupport, "", "run a desktop support operation");
    f.Bool("check-key", &o.checkKey, false, "validate an access link read from standard input");
}

}  // namespace vantu::client
