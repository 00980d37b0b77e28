#pragma once

#include "asiox/buffered_reader.hpp"
#include "obfs/obfs.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantu::obfs {

/// A browser identity that the HTTP disguise presents.
struct Profile {
    std::string_view UA;
    std::string_view Lang;
};

/// The built-in browser profiles, one of which is drawn when no user agent is given.
inline constexpr std::array<Profile, 3> profiles = {{
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/132.0.0.0 Safari/537.36",
     "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/132.0.0.0 Safari/537.36",
     "ru-RU,ru;q=0.9,en;q=0.8"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0",
     "ru,en-US;q=0.7,en;q=0.3"},
}};

/// A web-analytics cookie value whose visit time lies up to 30 days before `nowUnixSeconds`.
std::string metricaCookie(std::int64_t nowUnixSeconds);

/// The query of a leg request: "?_t=" and the time in milliseconds, then "&key=" and the
/// escaped key hint when there is one.
std::string cacheBuster(std::int64_t unixMillis, std::string_view keyHint);

/// The session id as 32 lowercase hexadecimal digits.
std::string sessionToken(const SessionID& id);

/// Reads one line of a message head, up to and including its LF. A line longer than the
/// 4096-byte buffer fails with "obfs: header line too long".
asio::awaitable<boost::system::result<std::string>> readHeadLine(asiox::BufferedReader& r);

/// Reads the response status line and requires " 200 " in it; otherwise fails with
/// "obfs: unexpected response " and the trimmed line quoted. Read errors (end of input too)
/// come back with their own text.
asio::awaitable<boost::system::result<void, DetailedError>> readStatusLine(
    asiox::BufferedReader& r);

/// Reads header lines up to the empty line that ends the head; returns the value of the
/// Host header, or empty when there is none.
asio::awaitable<boost::system::result<std::string>> readHostHeader(asiox::BufferedReader& r);

/// The chunked HTTP disguise: the up leg is a streaming POST upload, the down leg a GET whose
/// response body streams the server's bytes; both bodies in chunked transfer coding,
/// optionally gzip-encoded.
///
/// Thread safety: shared by all legs of a transport; read-only after creation.
class HttpChunked final : public Wrapper {
public:
    /// Draws a browser profile when `cfg.UA` is empty, and the cookie.
    explicit HttpChunked(Config cfg);
    /// A fixed identity, for tests: `lang` and `cookie` as given.
    HttpChunked(Config cfg, std::string lang, std::string cookie);

    asio::awaitable<StreamResult> ClientLeg(std::unique_ptr<asiox::ByteStream> raw,
                                            proto::Role role, SessionID id) override;
    /// Reads a leg request head; answers a download with the response head, anything that is
    /// not a leg with the decoy page (or 404) and an error.
    asio::awaitable<LegResult> ServerAccept(std::unique_ptr<asiox::ByteStream> raw) override;

    /// The request head of an up leg.
    std::string uploadRequest(std::string_view token, std::string_view query) const;
    /// The request head of a down leg.
    std::string downloadRequest(std::string_view token, std::string_view query) const;

    std::string_view acceptLang() const;
    std::string cookieHeader() const;
    std::string_view contentEncoding() const;

    const Config& config() const { return cfg_; }
    const std::string& lang() const { return lang_; }
    const std::string& cookie() const { return cookie_; }

private:
    std::unique_ptr<asiox::ByteStream> wrap(std::unique_ptr<asiox::ByteStream> raw,
                                            asiox::BufferedReader reader) const;

    Config cfg_;
    std::string lang_;
    std::string cookie_;
};

}  // namespace vantu::obfs
