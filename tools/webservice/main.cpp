// vantu-webservice: the web service of the desktop support operations, for tests, the
// README's examples and measurements. Never shipped to users.
//
//   vantu-webservice -cert FILE -key FILE [flags]
//
// Prints one line "listening HOST:PORT" (the first listener) on standard output once it
// accepts connections and stops on SIGINT or SIGTERM. Exit status 0 after a clean stop, 1 when
// it cannot start, 2 for a malformed command line.
#include "config/key.hpp"
#include "desktopsupport/json_io.hpp"
#include "textx/host_port.hpp"
#include "webservice/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vantu;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::string_view usageText =
    "Usage: vantu-webservice -cert FILE -key FILE [flags]\n"
    "  -listen HOST:PORT       HTTPS listen address, may be repeated (default 127.0.0.1:443;\n"
    "                          port 0 picks one)\n"
    "  -cert FILE              certificate chain, PEM\n"
    "  -key FILE               private key, PEM\n"
    "  -manifest FILE          serve this file as /download/releases.json (else 404)\n"
    "  -manifest-redirect URL  answer the manifest address with 302 to URL\n"
    "  -receipt ID             receipt id of accepted reports\n"
    "  -report-status N        status of valid reports (default 200 with the receipt)\n"
    "  -reports-dir DIR        keep each accepted report as DIR/report-N.json\n"
    "  -names FILE             JSON object: access link or 64-digit key -> display name\n"
    "  -name-status N          status of proven key-name requests (default 200)\n"
    "  -name-body TEXT         answer proven key-name requests with this body instead\n"
    "  -public-ip IP           what the JSON echo service answers (else 500)\n"
    "  -public-ip-text IP      what the text echo service answers (else 500)\n"
    "  -site-status N          status of every well-known site's front page (default 200)\n"
    "  -delay-ms N             wait before every answer\n"
    "  -request-log FILE       append a line per request: method, host, target, and the\n"
    "                          Cache-Control, User-Agent and Content-Type fields, tab-separated\n"
    "  -dns HOST:PORT          answer every name query there with \"no such name\"\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s\n%.*s", message.c_str(), static_cast<int>(usageText.size()),
                 usageText.data());
    return 2;
}

bool parseNumber(std::string_view s, long long& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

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

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string endpointText(const asio::ip::address& ip, unsigned short port) {
    return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(port)
                      : ip.to_string() + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
    webservice::Settings settings;
    std::vector<std::string> listen;
    std::string certFile;
    std::string keyFile;
    std::string namesFile;
    std::string dns;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag.starts_with("--")) {
            flag.remove_prefix(1);
        }
        if (flag == "-h" || flag == "-help") {
            std::fwrite(usageText.data(), 1, usageText.size(), stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            return usageError("flag needs an argument: " + std::string(flag));
        }
        const std::string value = argv[++i];
        long long n = 0;
        if (flag == "-listen") {
            listen.push_back(value);
        } else if (flag == "-cert") {
            certFile = value;
        } else if (flag == "-key") {
            keyFile = value;
        } else if (flag == "-manifest") {
            settings.manifest = readFile(value);
            if (!settings.manifest) {
                std::fprintf(stderr, "cannot read %s\n", value.c_str());
                return 1;
            }
        } else if (flag == "-manifest-redirect") {
            settings.manifestRedirect = value;
        } else if (flag == "-receipt") {
            settings.receipt = value;
        } else if (flag == "-reports-dir") {
            settings.reportsDir = value;
        } else if (flag == "-names") {
            namesFile = value;
        } else if (flag == "-name-body") {
            settings.nameBody = value;
        } else if (flag == "-public-ip") {
            settings.publicIP = value;
        } else if (flag == "-public-ip-text") {
            settings.publicIPText = value;
        } else if (flag == "-report-status" && parseNumber(value, n) && n >= 100 && n <= 599) {
            settings.reportStatus = static_cast<unsigned>(n);
        } else if (flag == "-name-status" && parseNumber(value, n) && n >= 100 && n <= 599) {
            settings.nameStatus = static_cast<unsigned>(n);
        } else if (flag == "-site-status" && parseNumber(value, n) && n >= 100 && n <= 599) {
            settings.siteStatus = static_cast<unsigned>(n);
        } else if (flag == "-delay-ms" && parseNumber(value, n)) {
            settings.delay = std::chrono::milliseconds(n);
        } else if (flag == "-request-log") {
            settings.requestLog = value;
        } else if (flag == "-dns") {
            dns = value;
        } else {
            return usageError("bad flag or value: " + std::string(flag) + " " + value);
        }
    }
    if (certFile.empty() || keyFile.empty()) {
        return usageError("-cert and -key are required");
    }
    if (!namesFile.empty()) {
        const auto text = readFile(namesFile);
        std::map<std::string, std::string> table;
        if (!text || desktopsupport::decodeLenient(*text, 1 << 20, table)) {
            std::fprintf(stderr, "cannot read the names in %s\n", namesFile.c_str());
            return 1;
        }
        for (const auto& [keyText, name] : table) {
            auto key = config::ParseClientKey(keyText);
            if (!key) {
                std::fprintf(stderr, "not a key in %s\n", namesFile.c_str());
                return 1;
            }
            settings.names[key->PSK] = name;
        }
    }

    asio::io_context io;
    try {
        auto tls = webservice::serverTLS(certFile, keyFile);
        if (listen.empty()) {
            listen.push_back("127.0.0.1:443");
        }
        webservice::Service service(io.get_executor(), tls, std::move(settings));
        asio::ip::address ip;
        unsigned short port = 0;
        std::string first;
        for (const auto& address : listen) {
            if (!splitAddress(address, ip, port)) {
                return usageError("bad listen address " + address);
            }
            tcp::acceptor listener(io, tcp::endpoint(ip, port));
            const auto bound = listener.local_endpoint();
            if (first.empty()) {
                first = endpointText(bound.address(), bound.port());
            }
            service.serve(std::move(listener));
        }
        if (!dns.empty()) {
            if (!splitAddress(dns, ip, port)) {
                return usageError("bad dns address " + dns);
            }
            service.serveNoSuchName(udp::socket(io, udp::endpoint(ip, port)));
        }
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&service](error_code, int) { service.stop(); });
        std::cout << "listening " << first << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantu-webservice: %s\n", e.what());
        return 1;
    }
    return 0;
}
