#pragma once

#include "asiox/asio.hpp"
#include "config/key.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

/// The web service side of the desktop support operations, for tests, the README's examples and
/// measurements: the release manifest, the diagnostics upload, the key-name lookup, both
/// public-address echo services and well-known sites, all over HTTPS on one listener (the
/// host name in each request picks what answers). Never shipped to users.
namespace vantu::webservice {

/// What the service answers; fixed at start.
struct Settings {
    /// The manifest body served at "/download/releases.json"; none answers 404.
    std::optional<std::string> manifest;
    /// When set, the manifest address answers 302 to this location instead.
    std::string manifestRedirect;
    /// The receipt id of every accepted report.
    std::string receipt = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    /// Status of every upload that passes the service's own check: 200 with the receipt, or
    /// another status with no receipt (429 says the service limits reports).
    unsigned reportStatus = 200;
    /// Folder that receives every accepted report, one file each ("report-N.json").
    std::string reportsDir;
    /// Key names by PSK: a key without an entry answers 404.
    std::map<config::PSKBytes, std::string> names;
    /// Status of proven key-name requests for known keys; a 3xx one points elsewhere.
    unsigned nameStatus = 200;
    /// Body of a 200 key-name answer instead of the name, to serve malformed answers.
    std::optional<std::string> nameBody;
    /// What the JSON echo service says; empty answers 500.
    std::string publicIP;
    /// What the text echo service says; empty answers 500.
    std::string publicIPText;
    /// Status of every well-known site's front page.
    unsigned siteStatus = 200;
    /// Wait before every answer, to play a slow service.
    std::chrono::milliseconds delay{0};
    /// File to which one line per request is appended: method, host, target, and the
    /// Cache-Control, User-Agent and Content-Type fields, separated by tabs.
    std::string requestLog;
};

/// A running service: its own tasks on the given event loop.
class Service {
public:
    Service(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls, Settings settings);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Starts accepting HTTPS connections on `listener` (already listening).
    void serve(asio::ip::tcp::acceptor listener);
    /// Starts answering every name query on `socket` with "no such name", so that lookups of
    /// names the hosts file lacks fail at once and the same way every time.
    void serveNoSuchName(asio::ip::udp::socket socket);
    /// Stops everything; waits for nothing.
    void stop();

    /// What the service's tasks share; defined with them.
    struct State;

private:
    std::shared_ptr<State> state_;
};

/// The TLS settings of the service: the certificate chain and key from PEM files.
std::shared_ptr<asio::ssl::context> serverTLS(const std::string& certFile,
                                              const std::string& keyFile);

}  // namespace vantu::webservice
