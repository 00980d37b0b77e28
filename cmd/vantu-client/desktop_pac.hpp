#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "desktop.hpp"
#include "socks/socks.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::client {

using namespace std::chrono_literals;

/// Characters of the unguessable name of the PAC file: RFC 4648 base 32.
inline constexpr std::size_t pacTokenLength = 26;
inline constexpr std::string_view pacContentType =
    "application/x-ns-proxy-autoconfig; charset=utf-8";

/// Limits of the PAC server; tests shorten them.
struct PACTiming {
    /// Time a client has for its request, once connected or after the previous answer.
    asiox::Clock::duration readHeader = 3s;
    /// Time an answer has to go out.
    asiox::Clock::duration write = 3s;
};

/// A fresh token from the system's cryptographic random source.
std::string pacToken();

/// The PAC script that sends the direct destinations around the proxy at `proxy`
/// ("127.0.0.1:PORT") and everything else to it.
std::string pacScript(std::string_view proxy);

/// What the PAC server answers one request.
struct PACAnswer {
    unsigned status = 404;
    std::string contentType;
    std::string body;
    bool noStore = false;  ///< "Cache-Control: no-store"
    bool noSniff = false;  ///< "X-Content-Type-Options: nosniff"
};

/// The answer to `method` on `target` (as in the request line): the script for GET and HEAD
/// of exactly `path` (after percent-decoding), 404 for anything else. A HEAD answer carries
/// the body too; the server sends only its length.
PACAnswer pacAnswer(std::string_view method, std::string_view target, std::string_view path,
                    const std::string& script);

/// The PAC mode: an HTTP proxy with `frontend` and a PAC file server, each on its own
/// ephemeral port of 127.0.0.1; writes {"pacURL":url} on `output` and serves until `ctx` ends.
/// Returns a listener error before anything is written, a write error, or a serving error.
asio::awaitable<error_code> serveDesktopPAC(asiox::Context ctx, socks::Frontend& frontend,
                                            const LineOutput& output, PACTiming timing = {});

}  // namespace vantu::client
