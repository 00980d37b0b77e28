// vantu-webservice: the web service of the desktop support operations, for tests, the
// README's examples and measurements. Never shipped to users.
//
//   vantu-webservice -cert FILE -key FILE [flags]
//
// Prints one line "listening HOST:PORT" (the first listener) on standard output once it
// accepts connections and stops on SIGINT or SIGTERM. Exit status 0 after a clean stop, 1 when
// it cannot start, 2 for a malformed command line.
#include "asiox/small_file.hpp"
#include "config/key.hpp"
#include "desktopsupport/json_io.hpp"
#include "flags/flag_set.hpp"
#include "textx/host_port.hpp"
#include "webservice/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vantu;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::string_view about =
    "Needs -cert and -key. Prints \"listening HOST:PORT\" (the first listener) on standard\n"
    "output once it accepts connections and stops on SIGINT or SIGTERM.\n";

/// Largest manifest file served, and largest names file read.
constexpr std::size_t manifestLimit = std::size_t{1} << 24;
// Used twice for the names: as the limit on reading the file and again as the limit on decoding
// its text.
constexpr std::size_t namesLimit = std::size_t{1} << 20;

bool splitAddress(std::string_view s, asio::ip::address& ip, unsigned short& port) {
    const auto hp = textx::splitHostPortNumber(s);
    if (!hp) {
        return false;
    }
    error_code ec;
    ip = asio::ip::make_address(std::string(hp->host), ec);
    port = hp->port;
    return !ec;
}

// The flags, filled by the parser, then turned into the service's settings.
struct CommandLine {
    flags::FlagSet set{"vantu-webservice"};
    std::vector<std::string> listen;
    std::string certFile;
    std::string keyFile;
    std::string manifestFile;
    // Zero is just the flag's default. `apply` asks the flag set whether the flag was given, so
    // this value is not used otherwise.
    std::uint64_t reportStatus = 0;
    std::string namesFile;
    std::uint64_t nameStatus = 0;
    std::string nameBody;
    std::uint64_t siteStatus = 0;
    std::uint64_t delayMs = 0;
    // Stays empty when no name queries are to be answered; main then opens no UDP socket.
    std::string dns;

    // The plain string settings are filled in place, with their defaults.
    explicit CommandLine(webservice::Settings& settings) {
        // The flag set is given addresses of members of this object and of `settings`. Both must
        // therefore stay in place until parsing is done, and this object must not be copied or
        // moved before that.
        set.Strings("listen", &listen,
                    "HTTPS listen address host:port, may be repeated (127.0.0.1:443 when none; "
                    "port 0 picks one)");
        set.String("cert", &certFile, "", "certificate chain, PEM");
        set.String("key", &keyFile, "", "private key, PEM");
        set.String("manifest", &manifestFile, "",
                   "serve this file as /download/releases.json (else 404)");
        set.String("manifest-redirect", &settings.manifestRedirect, "",
                   "answer the manifest address with 302 to this URL");
        // The default shown is the value already in the settings, so the receipt id is defined in
        // one place.
        set.String("receipt", &settings.receipt, settings.receipt,
                   "receipt id of accepted reports");
        set.Uint("report-status", &reportStatus, 0,
                 "status of valid reports (200 with the receipt when not given)");
        set.String("reports-dir", &settings.reportsDir, "",
                   "keep each accepted report as report-N.json in this folder");
        set.String("names", &namesFile, "",
                   "JSON object file: access link or 64-digit key -> display name");
        set.Uint("name-status", &nameStatus, 0,
                 "status of proven key-name requests (200 when not given)");
        set.String("name-body", &nameBody, "",
                   "answer proven key-name requests with this body instead");
        set.String("public-ip", &settings.publicIP, "",
                   "what the JSON echo service answers (else 500)");
        set.String("public-ip-text", &settings.publicIPText, "",
                   "what the text echo service answers (else 500)");
        set.Uint("site-status", &siteStatus, 0,
                 "status of every well-known site's front page (200 when not given)");
        set.Uint("delay-ms", &delayMs, 0, "wait this many milliseconds before every answer");
        set.String("request-log", &settings.requestLog, "",
                   "append a line per request: method, host, target, and the Cache-Control, "
                   "User-Agent and Content-Type fields, tab-separated");
        set.String("dns", &dns, "",
                   "answer every name query at this host:port with \"no such name\"");
    }

    // The settings that need more than a flag's own syntax; a message when one is wrong.
    std::optional<std::string> apply(webservice::Settings& settings) const {
        // An empty value counts as missing, so `-cert ""` is refused here and not later when the
        // file is opened.
        if (certFile.empty() || keyFile.empty()) {
            return std::string("-cert and -key are required");
        }
        // Copies one status flag into its setting. A flag that was not given leaves the setting's
        // own default alone, while an explicit 0 is rejected like 99 or 600.
        const auto status = [this](std::string_view name, std::uint64_t value,
                                   unsigned& out) -> std::optional<std::string> {
            if (!set.IsSet(name)) {
                return std::nullopt;
            }
            if (value < 100 || value > 599) {
                return "-" + std::string(name) + " takes an HTTP status from 100 to 599";
            }
            out = static_cast<unsigned>(value);
            return std::nullopt;
        };
        // The list is built before the loop starts, so all three flags are checked and the first
        // message in this order is the one reported.
        for (auto wrong : {status("report-status", reportStatus, settings.reportStatus),
                           status("name-status", nameStatus, settings.nameStatus),
                           status("site-status", siteStatus, settings.siteStatus)}) {
            if (wrong) {
                return wrong;
            }
        }
        // An empty body given on purpose differs from no flag at all: the first is served as an
        // empty answer, the second leaves the optional unset.
        if (set.IsSet("name-body")) {
            settings.nameBody = nameBody;
        }
        settings.delay = std::chrono::milliseconds(delayMs);
        return std::nullopt;
    }
};

// Reads the served files named on the command line; a message when one cannot be used.
std::optional<std::string> readFiles(const CommandLine& commandLine,
                                     webservice::Settings& settings) {
    if (!commandLine.manifestFile.empty()) {
        auto manifest = asiox::readSmallFile(commandLine.manifestFile, manifestLimit);
        // A file named on the command line must be readable. Failing here stops the start, where
        // the service would otherwise answer 404 for the manifest.
        if (!manifest) {
            return manifest.error().message();
        }
        settings.manifest = std::move(*manifest);
    }
    if (commandLine.namesFile.empty()) {
        return std::nullopt;
    }
    const std::string& file = commandLine.namesFile;
    auto text = asiox::readSmallFile(file, namesLimit);
    if (!text) {
        return text.error().message();
    }
    std::map<std::string, std::string> table;
    // A true result means the text could not be decoded as an object of strings.
    if (desktopsupport::decodeLenient(*text, namesLimit, table)) {
        return "cannot read the names in " + file;
    }
    for (const auto& [keyText, name] : table) {
        // One bad key rejects the whole file, so a typing error shows at the start and not as a
        // missing name later.
        auto key = config::ParseClientKey(keyText);
        if (!key) {
            return "not a key in " + file;
        }
        // Indexed by the decoded key, so two spellings of one key share an entry. The table is
        // walked in sorted order of the texts, and the later spelling's name wins.
        settings.names[key->PSK] = name;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    webservice::Settings settings;
    // Built on `settings`, which must be declared first because the parser writes straight into
    // it.
    CommandLine commandLine(settings);
    // A status comes back when the program should end at this point, and it becomes the exit
    // status.
    if (auto status = flags::ParseCommandLine(commandLine.set, argc, argv, about)) {
        return *status;
    }
    if (auto wrong = commandLine.apply(settings)) {
        return flags::UsageError(commandLine.set, *wrong, about);
    }
    // Has to run before the service is created, because the settings are moved into it.
    if (auto wrong = readFiles(commandLine, settings)) {
        std::fprintf(stderr, "vantu-webservice: %s\n", wrong->c_str());
        return 1;
    }
    // A copy, since the default address may be added to it below.
    std::vector<std::string> listen = commandLine.listen;
    const std::string& dns = commandLine.dns;

    // Declared outside the try block so that it outlives the service, the sockets and the signal
    // set, which all use it.
    asio::io_context io;
    try {
        // Throws when the certificate or key cannot be loaded; the handler below prints the reason
        // and returns 1.
        auto tls = webservice::serverTLS(commandLine.certFile, commandLine.keyFile);
        if (listen.empty()) {
            listen.push_back("127.0.0.1:443");
        }
        webservice::Service service(io.get_executor(), tls, std::move(settings));
        asio::ip::address ip;
        unsigned short port = 0;
        std::string first;
        for (const auto& address : listen) {
            if (!splitAddress(address, ip, port)) {
                return flags::UsageError(commandLine.set, "bad listen address " + address, about);
            }
            // Opens, binds and listens in one step, and throws if the address is taken or not
            // allowed.
            tcp::acceptor listener(io, tcp::endpoint(ip, port));
            // Asked from the socket, because with port 0 the system chooses the port and the
            // address given does not show it.
            const auto bound = listener.local_endpoint();
            if (first.empty()) {
                first =
                    textx::joinHostPort(bound.address().to_string(), std::to_string(bound.port()));
            }
            service.serve(std::move(listener));
        }
        if (!dns.empty()) {
            if (!splitAddress(dns, ip, port)) {
                return flags::UsageError(commandLine.set, "bad dns address " + dns, about);
            }
            // This constructor binds the socket as well and throws on failure, so the line below
            // is not printed unless every requested address is in use by this process.
            service.serveNoSuchName(udp::socket(io, udp::endpoint(ip, port)));
        }
        // Installed before the line is printed, so that a caller may send a signal as soon as it
        // has read the line and still get a clean stop.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        // The pending wait also keeps `io.run()` from running out of work. After `stop()` the
        // loops and connections end and `run` returns.
        signals.async_wait([&service](error_code, int) { service.stop(); });
        // std::endl flushes, which matters when a test reads this through a pipe. Connections made
        // before `run` starts wait in the listening socket's queue.
        std::cout << "listening " << first << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantu-webservice: %s\n", e.what());
        return 1;
    }
    return 0;
}
