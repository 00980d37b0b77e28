// vantu-testserver: the test tunnel server as a program, for the demo and the benchmarks.
// Never shipped to users.
//
//   vantu-testserver (-key KEY | -psk-file PATH) [flags]
//
// Prints one line "listening HOST:PORT" on standard output once it accepts connections, logs
// JSON lines on standard error, and stops on SIGINT or SIGTERM. Exit status 0 after a clean
// stop, 1 when it cannot start, 2 for a malformed command line.
#include "asiox/heap.hpp"
#include "asiox/sleep.hpp"
#include "config/config.hpp"
#include "diag/log.hpp"
#include "testserver/chaos.hpp"
#include "testserver/http_acceptor.hpp"
#include "testserver/server.hpp"
#include "testserver/video_server.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace vantu;
using testserver::Config;

constexpr std::string_view usageText =
    "Usage: vantu-testserver (-key KEY | -psk-file PATH) [flags]\n"
    "  -listen HOST:PORT         listen address (default 127.0.0.1:8443; port 0 picks one)\n"
    "  -key KEY                  client key: 64 hexadecimal digits or an access link\n"
    "  -psk-file PATH            read the client key from a file\n"
    "  -mode MODE                leg mode: none (default), http-chunked, http-chunked-gzip,\n"
    "                            video\n"
    "  -refuse CODE              refuse every pair with admission code 1 to 4\n"
    "  -require-device-proof     accept only pairs whose hello carries a valid device proof\n"
    "  -allow-remote-targets     let streams reach addresses other than loopback\n"
    "  -batch-frames             pack waiting frames into one record\n"
    "  -max-pairs N              pairs served at once (default 256)\n"
    "  -max-pending N            legs waiting for their pair (default 64)\n"
    "  -max-streams N            streams per pair (default 1024)\n"
    "  -close-down-after N       fault: close each down leg after N bytes\n"
    "  -close-up-after N         fault: close each up leg after N bytes\n"
    "  -corrupt-record N         fault: spoil the N-th record of each down leg (0 = hello)\n"
    "  -stop-answering-after N   fault: go silent after N frames of each pair\n"
    "  -salt-after-hello         fault: send the down-leg salt only after the client hello\n"
    "  -chaos SETTINGS           faults at random, seeded: seed=N[,reset=P][,corrupt=P]\n"
    "                            [,stall=P][,slow=P][,span=BYTES][,stall-max=MS]\n"
    "  -map NAME[:PORT]=IP[:PORT]  send streams for NAME (on PORT) to IP (and PORT); may be\n"
    "                            repeated, the first match wins\n"
    "  -access-ended-key FILE    mode video: the key's access has ended; refuse every\n"
    "                            playback request and sign the access-status answer with the\n"
    "                            Ed25519 private key in FILE (PEM)\n"
    "  -log-level LEVEL          debug, info, warn or error (default info)\n";

struct Args {
    std::string listen = "127.0.0.1:8443";
    std::string key;
    std::string pskFile;
    std::string mode = "none";
    std::string logLevel = "info";
    std::string accessEndedKey;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s\n%.*s", message.c_str(), static_cast<int>(usageText.size()),
                 usageText.data());
    return 2;
}

std::optional<std::uint64_t> parseCount(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint16_t> parsePortText(std::string_view s) {
    const auto n = parseCount(s);
    if (!n || *n > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*n);
}

// NAME[:PORT]=IP[:PORT], an IPv6 address in brackets when a port follows it.
std::optional<testserver::TargetMapping> parseMapping(std::string_view s) {
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    testserver::TargetMapping m;
    std::string_view from = s.substr(0, eq);
    std::string_view to = s.substr(eq + 1);
    if (const auto colon = from.rfind(':'); colon != std::string_view::npos) {
        m.port = parsePortText(from.substr(colon + 1));
        if (!m.port) {
            return std::nullopt;
        }
        from = from.substr(0, colon);
    }
    m.host = std::string(from);
    if (to.starts_with('[')) {
        const auto close = to.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        if (close + 1 < to.size()) {
            if (to[close + 1] != ':' || !(m.toPort = parsePortText(to.substr(close + 2)))) {
                return std::nullopt;
            }
        }
        to = to.substr(1, close - 1);
    } else if (const auto colon = to.find(':'); colon != std::string_view::npos) {
        m.toPort = parsePortText(to.substr(colon + 1));
        if (!m.toPort) {
            return std::nullopt;
        }
        to = to.substr(0, colon);
    }
    boost::system::error_code ec;
    m.to = asio::ip::make_address(std::string(to), ec);
    if (ec || m.host.empty()) {
        return std::nullopt;
    }
    return m;
}

std::optional<asio::ip::tcp::endpoint> parseEndpoint(std::string_view s) {
    const auto hp = textx::splitHostPort(s);
    std::uint16_t port = 0;
    if (!hp || !textx::parsePort(hp->port, port)) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(std::string(hp->host), ec);
    if (ec) {
        return std::nullopt;
    }
    return asio::ip::tcp::endpoint(addr, port);
}

// Returns an exit status when parsing ends the program, nothing to go on.
std::optional<int> parseArgs(int argc, char** argv, Args& args, Config& cfg) {
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag.size() < 2 || flag[0] != '-') {
            return usageError("unexpected argument: " + std::string(flag));
        }
        flag.remove_prefix(flag[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        if (const auto eq = flag.find('='); eq != std::string_view::npos) {
            value = std::string(flag.substr(eq + 1));
            flag = flag.substr(0, eq);
        }
        if (flag == "h" || flag == "help") {
            std::fwrite(usageText.data(), 1, usageText.size(), stdout);
            return 0;
        }
        bool* toggle = flag == "require-device-proof"   ? nullptr
                       : flag == "allow-remote-targets" ? &cfg.allowNonLoopback
                       : flag == "batch-frames"         ? &cfg.batchFrames
                       : flag == "salt-after-hello"     ? &cfg.faults.saltAfterHello
                                                        : nullptr;
        if (toggle != nullptr || flag == "require-device-proof") {
            if (value) {
                return usageError("-" + std::string(flag) + " takes no value");
            }
            if (toggle != nullptr) {
                *toggle = true;
            } else {
                cfg.admission = testserver::AdmissionPolicy::RequireDeviceProof;
            }
            continue;
        }
        static constexpr std::string_view valueFlags[] = {"listen",
                                                          "key",
                                                          "psk-file",
                                                          "mode",
                                                          "log-level",
                                                          "refuse",
                                                          "max-pairs",
                                                          "max-pending",
                                                          "max-streams",
                                                          "close-down-after",
                                                          "close-up-after",
                                                          "corrupt-record",
                                                          "stop-answering-after",
                                                          "chaos",
                                                          "map",
                                                          "access-ended-key"};
        if (std::find(std::begin(valueFlags), std::end(valueFlags), flag) == std::end(valueFlags)) {
            return usageError("unknown flag: -" + std::string(flag));
        }
        if (!value) {
            if (i + 1 >= argc) {
                return usageError("flag needs an argument: -" + std::string(flag));
            }
            value = argv[++i];
        }
        const std::string& v = *value;
        if (flag == "listen") {
            args.listen = v;
        } else if (flag == "key") {
            args.key = v;
        } else if (flag == "psk-file") {
            args.pskFile = v;
        } else if (flag == "mode") {
            args.mode = v;
        } else if (flag == "log-level") {
            args.logLevel = v;
        } else if (flag == "chaos") {
            auto chaos = testserver::parseChaos(v);
            if (!chaos) {
                return usageError(chaos.error());
            }
            cfg.faults.chaos = std::make_shared<testserver::Chaos>(*chaos);
        } else if (flag == "access-ended-key") {
            args.accessEndedKey = v;
        } else if (flag == "map") {
            auto m = parseMapping(v);
            if (!m) {
                return usageError("bad -map value: " + v);
            }
            cfg.mapTargets.push_back(std::move(*m));
        } else {
            const auto n = parseCount(v);
            if (!n) {
                return usageError("-" + std::string(flag) + " needs a whole number: " + v);
            }
            if (flag == "refuse") {
                if (*n < 1 || *n > 4) {
                    return usageError("-refuse takes a code from 1 to 4");
                }
                cfg.admission = testserver::AdmissionPolicy::Refuse;
                cfg.refuseCode = static_cast<std::uint8_t>(*n);
            } else if (flag == "max-pairs") {
                cfg.maxPairs = *n;
            } else if (flag == "max-pending") {
                cfg.maxPendingLegs = *n;
            } else if (flag == "max-streams") {
                cfg.maxStreamsPerPair = *n;
            } else if (flag == "close-down-after") {
                cfg.faults.closeDownAfter = *n;
            } else if (flag == "close-up-after") {
                cfg.faults.closeUpAfter = *n;
            } else if (flag == "corrupt-record") {
                cfg.faults.corruptRecord = *n;
            } else if (flag == "stop-answering-after") {
                cfg.faults.stopAnsweringAfter = *n;
            } else {
                return usageError("unknown flag: -" + std::string(flag));
            }
        }
    }
    return std::nullopt;
}

asio::awaitable<void> stopOnSignal(asio::signal_set& signals, testserver::Server& server) {
    co_await signals.async_wait(asiox::use_nothrow);
    server.close();
}

asio::awaitable<void> stopVideoOnSignal(asio::signal_set& signals,
                                        testserver::VideoServer& server) {
    co_await signals.async_wait(asiox::use_nothrow);
    server.close();
}

// Mode "video" has its own HTTP server in front of the same pair logic.
int runVideo(Config cfg, const std::string& listenText,
             std::optional<testserver::AccessStatusSeed> accessEnded) {
    asio::io_context io(1);
    auto server = testserver::VideoServer::create(io.get_executor(), std::move(cfg));
    if (!server) {
        std::fprintf(stderr, "vantu-testserver: listen %s: %s\n", listenText.c_str(),
                     server.error().message().c_str());
        return 1;
    }
    (*server)->accessEnded = accessEnded;
    const auto ep = (*server)->localEndpoint();
    std::cout << "listening " << (ep.address().is_v6() ? "[" : "") << ep.address().to_string()
              << (ep.address().is_v6() ? "]" : "") << ":" << ep.port() << std::endl;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::co_spawn(io, stopVideoOnSignal(signals, **server), asiox::Rethrow{});
    asio::co_spawn(io, (*server)->run(), [&signals](std::exception_ptr e) {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vantu::asiox::keepFreedMemory();
    Args args;
    Config cfg;
    if (auto status = parseArgs(argc, argv, args, cfg)) {
        return *status;
    }
    if (args.mode != "none" && args.mode != "http-chunked" && args.mode != "http-chunked-gzip" &&
        args.mode != "video") {
        return usageError("unknown leg mode: " + args.mode);
    }
    const auto listen = parseEndpoint(args.listen);
    if (!listen) {
        return usageError("bad listen address: " + args.listen);
    }
    cfg.listen = *listen;
    auto key = config::ReadClientKey(args.key, args.pskFile);
    if (!key) {
        std::fprintf(stderr, "vantu-testserver: %s\n", key.error().message().c_str());
        return 1;
    }
    cfg.psk.assign(key->PSK.begin(), key->PSK.end());
    auto log = diag::Open("testserver", args.logLevel, "");
    if (!log) {
        std::fprintf(stderr, "vantu-testserver: %s\n", log.error().message().c_str());
        return 1;
    }
    cfg.logger = log->logger;
    std::optional<testserver::AccessStatusSeed> accessEnded;
    if (!args.accessEndedKey.empty()) {
        if (args.mode != "video") {
            return usageError("-access-ended-key needs -mode video");
        }
        accessEnded = testserver::loadAccessStatusSeed(args.accessEndedKey);
        if (!accessEnded) {
            std::fprintf(stderr, "vantu-testserver: no Ed25519 private key in %s\n",
                         args.accessEndedKey.c_str());
            return 1;
        }
    }
    if (args.mode == "video") {
        return runVideo(std::move(cfg), args.listen, accessEnded);
    }
    cfg.acceptor = args.mode == "none"
                       ? testserver::NewPlainAcceptor()
                       : testserver::NewHTTPChunkedAcceptor(args.mode == "http-chunked-gzip");

    asio::io_context io(1);
    auto server = testserver::Server::create(io.get_executor(), std::move(cfg));
    if (!server) {
        std::fprintf(stderr, "vantu-testserver: listen %s: %s\n", args.listen.c_str(),
                     server.error().message().c_str());
        return 1;
    }
    const auto ep = (*server)->localEndpoint();
    std::cout << "listening " << (ep.address().is_v6() ? "[" : "") << ep.address().to_string()
              << (ep.address().is_v6() ? "]" : "") << ":" << ep.port() << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::co_spawn(io, stopOnSignal(signals, **server), asiox::Rethrow{});
    asio::co_spawn(io, (*server)->run(), [&signals](std::exception_ptr e) {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();
    return 0;
}
