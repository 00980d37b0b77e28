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
#include "flags/flag_set.hpp"
#include "testserver/access_status.hpp"
#include "testserver/chaos.hpp"
#include "testserver/http_acceptor.hpp"
#include "testserver/server.hpp"
#include "testserver/video_server.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vantu;
using testserver::Config;

constexpr std::string_view about =
    "Needs -key or -psk-file. Prints \"listening HOST:PORT\" on standard output once it accepts\n"
    "connections, logs JSON lines on standard error and stops on SIGINT or SIGTERM.\n";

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
        std::uint16_t port = 0;
        if (!textx::parsePort(from.substr(colon + 1), port)) {
            return std::nullopt;
        }
        m.port = port;
        from = from.substr(0, colon);
    }
    m.host = std::string(from);
    // "[::1]" has no port, so only the brackets are dropped. "[::1]:80" does not end in a bracket
    // and goes to the branch below, which separates address and port.
    if (to.starts_with('[') && to.ends_with(']')) {
        to = to.substr(1, to.size() - 2);
    } else if (to.find(':') != std::string_view::npos) {
        const auto hp = textx::splitHostPortNumber(to);
        if (!hp) {
            return std::nullopt;
        }
        m.toPort = hp->port;
        to = hp->host;
    }
    error_code ec;
    // The right side has to be a literal address: a name such as "localhost" is not looked up and
    // fails here. The error_code overload reports that without throwing, so the caller can name
    // the bad value.
    m.to = asio::ip::make_address(std::string(to), ec);
    if (ec || m.host.empty()) {
        return std::nullopt;
    }
    return m;
}

// Matches the exact lower-case words of the flag's help text. Anything else, the empty string
// included, gives nullopt, which apply turns into its message.
std::optional<testserver::UDPOpenAnswer> parseUDPOpen(std::string_view s) {
    using testserver::UDPOpenAnswer;
    if (s == "accept") {
        return UDPOpenAnswer::Accept;
    }
    if (s == "refuse") {
        return UDPOpenAnswer::Refuse;
    }
    if (s == "silent") {
        return UDPOpenAnswer::Silent;
    }
    if (s == "twice") {
        return UDPOpenAnswer::AcceptTwice;
    }
    if (s == "datagram-first") {
        return UDPOpenAnswer::DatagramFirst;
    }
    return std::nullopt;
}

// The flags, filled by the parser, then turned into the server's configuration.
struct CommandLine {
    // Holds pointers to the fields below and to the Config given to the constructor. Both objects
    // have to stay in place until parsing is over.
    flags::FlagSet set{"vantu-testserver"};
    std::string listen;
    std::string key;
    std::string pskFile;
    std::string mode;
    std::string logLevel;
    std::uint64_t refuse = 0;
    bool requireDeviceProof = false;
    // A 0 in these four fields can mean "not given" or a real 0. The value alone does not tell, so
    // apply asks the flag set.
    std::uint64_t closeDownAfter = 0;
    std::uint64_t closeUpAfter = 0;
    std::uint64_t corruptRecord = 0;
    std::uint64_t stopAnsweringAfter = 0;
    std::string chaos;
    std::vector<std::string> maps;
    std::string accessEndedKey;
    bool noUDP = false;
    std::string udpOpen;

    // Binds each flag to its destination. Flags that need no further checking write straight into
    // cfg; the others land in the fields above and reach cfg only through apply. A flag that needs
    // validation or conversion therefore belongs in a field, not in cfg.
    explicit CommandLine(Config& cfg) {
        set.String("listen", &listen, "127.0.0.1:8443",
                   "listen address host:port; port 0 picks one");
        set.String("key", &key, "", "client key: 64 hexadecimal digits or an access link");
        set.String("psk-file", &pskFile, "", "read the client key from a file");
        set.String("mode", &mode, "none",
                   "leg mode: none | http-chunked | http-chunked-gzip | video");
        set.String("log-level", &logLevel, "info", "debug, info, warn or error");
        set.Uint("refuse", &refuse, 0, "refuse every pair with this admission code (1 to 4)");
        set.Bool("require-device-proof", &requireDeviceProof, false,
                 "accept only pairs whose hello carries a valid device proof");
        set.Bool("allow-remote-targets", &cfg.allowNonLoopback, false,
                 "let streams reach addresses other than loopback");
        set.Bool("batch-frames", &cfg.batchFrames, false, "pack waiting frames into one record");
        // For the three limits the current value in cfg doubles as the default, so Config stays
        // the one place where these defaults are set.
        set.Uint("max-pairs", &cfg.maxPairs, cfg.maxPairs, "pairs served at once");
        set.Uint("max-pending", &cfg.maxPendingLegs, cfg.maxPendingLegs,
                 "legs waiting for their pair");
        set.Uint("max-streams", &cfg.maxStreamsPerPair, cfg.maxStreamsPerPair, "streams per pair");
        set.Uint("close-down-after", &closeDownAfter, 0,
                 "fault: close each down leg after this many bytes");
        set.Uint("close-up-after", &closeUpAfter, 0,
                 "fault: close each up leg after this many bytes");
        set.Uint("corrupt-record", &corruptRecord, 0,
                 "fault: spoil this record of each down leg (0 is the hello)");
        set.Uint("stop-answering-after", &stopAnsweringAfter, 0,
                 "fault: go silent after this many frames of each pair");
        set.Bool("salt-after-hello", &cfg.faults.saltAfterHello, false,
                 "fault: send the down-leg salt only after the client hello");
        set.String("chaos", &chaos, "",
                   "faults at random, seeded: seed=N[,reset=P][,corrupt=P][,stall=P][,slow=P]"
                   "[,span=BYTES][,stall-max=MS]");
        set.Strings("map", &maps,
                    "send streams for NAME (on PORT) to IP (and PORT): NAME[:PORT]=IP[:PORT]; "
                    "may be repeated, the first match wins");
        set.String("access-ended-key", &accessEndedKey, "",
                   "mode video: the key's access has ended; refuse every playback request and "
                   "sign the access-status answer with the Ed25519 private key in this PEM file");
        set.Bool("no-udp", &noUDP, false, "offer no datagram associations in the server hello");
        set.String("udp-open", &udpOpen, "accept",
                   "answer to a datagram association: accept | refuse | silent | twice | "
                   "datagram-first");
        set.Bool("udp-unknown-datagram", &cfg.faults.udpUnknownDatagram, false,
                 "fault: after accepting an association, send a datagram for an id the client "
                 "never opened");
    }

    // The settings that need more than a flag's own syntax; a message when one is wrong.
    std::optional<std::string> apply(Config& cfg) const {
        // Runs after parsing and stops at the first wrong setting. cfg may be partly filled by
        // then, so the caller must not go on with it after a message. The mode is checked first
        // because makeServer relies on it being one of these four.
        if (mode != "none" && mode != "http-chunked" && mode != "http-chunked-gzip" &&
            mode != "video") {
            return "unknown leg mode: " + mode;
        }
        const auto hp = textx::splitHostPortNumber(listen);
        error_code ec;
        // When the split fails, ec stays clear and ip is a default address, so the test below has
        // to look at hp too. The host must be a literal address; names are not resolved.
        const auto ip =
            hp ? asio::ip::make_address(std::string(hp->host), ec) : asio::ip::address();
        if (!hp || ec) {
            return "bad listen address: " + listen;
        }
        cfg.listen = asio::ip::tcp::endpoint(ip, hp->port);
        // Asks whether the flag was given, not whether it is nonzero, so "-refuse 0" is reported
        // as an error and not ignored. Code 0 must not get through, since Session::decide uses 0
        // for admission. The range check also makes the narrowing to one byte lossless.
        if (set.IsSet("refuse")) {
            if (refuse < 1 || refuse > 4) {
                return std::string("-refuse takes a code from 1 to 4");
            }
            cfg.admission = testserver::AdmissionPolicy::Refuse;
            cfg.refuseCode = static_cast<std::uint8_t>(refuse);
        }
        // Comes after the -refuse block, so with both flags the device proof policy wins and
        // refuseCode is not consulted.
        if (requireDeviceProof) {
            cfg.admission = testserver::AdmissionPolicy::RequireDeviceProof;
        }
        // Keeps "not given" apart from an explicit 0. "-corrupt-record 0" gives an optional
        // holding 0, which selects the hello record, while leaving the flag out gives nullopt and
        // no fault.
        const auto fault = [this](std::string_view name, std::uint64_t value) {
            return set.IsSet(name) ? std::optional<std::uint64_t>(value) : std::nullopt;
        };
        cfg.faults.closeDownAfter = fault("close-down-after", closeDownAfter);
        cfg.faults.closeUpAfter = fault("close-up-after", closeUpAfter);
        cfg.faults.corruptRecord = fault("corrupt-record", corruptRecord);
        cfg.faults.stopAnsweringAfter = fault("stop-answering-after", stopAnsweringAfter);
        if (!chaos.empty()) {
            auto settings = testserver::parseChaos(chaos);
            if (!settings) {
                return settings.error();
            }
            // Held by shared_ptr, so copies of the configuration refer to the same Chaos object.
            cfg.faults.chaos = std::make_shared<testserver::Chaos>(*settings);
        }
        // Appended in command-line order, which must be kept because the first matching mapping
        // wins.
        for (const auto& text : maps) {
            auto mapping = parseMapping(text);
            if (!mapping) {
                return "bad -map value: " + text;
            }
            cfg.mapTargets.push_back(std::move(*mapping));
        }
        // makeServer hands the seed only to the video server; in another mode the flag would have
        // no effect, so it is refused.
        if (!accessEndedKey.empty() && mode != "video") {
            return std::string("-access-ended-key needs -mode video");
        }
        // The handshake sends this value to the client in the server hello, so 0 withholds the
        // datagram offer.
        cfg.caps = noUDP ? 0 : proto::CapUDP;
        const auto answer = parseUDPOpen(udpOpen);
        if (!answer) {
            return "unknown -udp-open answer: " + udpOpen;
        }
        cfg.faults.udpOpen = *answer;
        return std::nullopt;
    }
};

// Mode "video" has its own HTTP server in front of the same pair logic.
boost::system::result<std::unique_ptr<testserver::Listener>> makeServer(
    const asio::any_io_executor& ex, const std::string& mode, Config cfg,
    std::optional<testserver::AccessStatusSeed> accessEnded) {
    // The two servers are built differently but both come back as a Listener, so main can run and
    // close either without knowing the mode. The seed is set after create and before main starts
    // the accept loop, so connections are not served without it.
    if (mode == "video") {
        auto server = testserver::VideoServer::create(ex, std::move(cfg));
        if (!server) {
            return server.error();
        }
        (*server)->accessEnded = accessEnded;
        return std::unique_ptr<testserver::Listener>(std::move(*server));
    }
    // With "video" handled above and unknown modes refused by apply, what is left besides "none"
    // is the two chunked modes. "http-chunked" passes false for gzip, "http-chunked-gzip" passes
    // true.
    cfg.acceptor = mode == "none" ? testserver::NewPlainAcceptor()
                                  : testserver::NewHTTPChunkedAcceptor(mode == "http-chunked-gzip");
    auto server = testserver::Server::create(ex, std::move(cfg));
    if (!server) {
        return server.error();
    }
    return std::unique_ptr<testserver::Listener>(std::move(*server));
}

// The result of the wait is not looked at: a signal and a cancelled wait both lead to close, which
// does nothing when the server is already closed. Both references must stay valid until this
// coroutine ends.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals, testserver::Listener& server) {
    co_await signals.async_wait(asiox::use_nothrow);
    server.close();
}

}  // namespace

int main(int argc, char** argv) {
    vantu::asiox::keepFreedMemory();
    Config cfg;
    CommandLine commandLine(cfg);
    // A status means the program is to end now with that exit code; no value means parsing
    // succeeded and the start goes on.
    if (auto status = flags::ParseCommandLine(commandLine.set, argc, argv, about)) {
        return *status;
    }
    if (auto wrong = commandLine.apply(cfg)) {
        return flags::UsageError(commandLine.set, *wrong, about);
    }
    // Key, log and signing key are all loaded before the server is made. A failure in one of them
    // exits with 1 before "listening" is printed, so that line can serve as the sign of a
    // successful start.
    auto key = config::ReadClientKey(commandLine.key, commandLine.pskFile);
    if (!key) {
        std::fprintf(stderr, "vantu-testserver: %s\n", key.error().message().c_str());
        return 1;
    }
    cfg.psk.assign(key->PSK.begin(), key->PSK.end());
    auto log = diag::Open("testserver", commandLine.logLevel, "");
    if (!log) {
        std::fprintf(stderr, "vantu-testserver: %s\n", log.error().message().c_str());
        return 1;
    }
    cfg.logger = log->logger;
    std::optional<testserver::AccessStatusSeed> accessEnded;
    if (!commandLine.accessEndedKey.empty()) {
        accessEnded = testserver::loadAccessStatusSeed(commandLine.accessEndedKey);
        // Ends the program instead of going on without the seed, since the server would then run
        // as if the flag had not been given.
        if (!accessEnded) {
            std::fprintf(stderr, "vantu-testserver: no Ed25519 private key in %s\n",
                         commandLine.accessEndedKey.c_str());
            return 1;
        }
    }

    // A single thread runs this loop, which the servers depend on because Listener has no locking
    // of its own. Declared before the server, so it is destroyed after it.
    asio::io_context io(1);
    auto server = makeServer(io.get_executor(), commandLine.mode, std::move(cfg), accessEnded);
    if (!server) {
        std::fprintf(stderr, "vantu-testserver: listen %s: %s\n", commandLine.listen.c_str(),
                     server.error().message().c_str());
        return 1;
    }
    // Asks the socket, not the configuration, which has been moved away by now. With port 0 this
    // is where the port picked by the system becomes known. The endl flushes, so a program reading
    // through a pipe gets the line at once.
    const auto ep = (*server)->localEndpoint();
    std::cout << "listening "
              << textx::joinHostPort(ep.address().to_string(), std::to_string(ep.port()))
              << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::co_spawn(io, stopOnSignal(signals, **server), asiox::Rethrow{});
    // When the accept loop ends, the signal wait is cancelled; otherwise it would remain as
    // pending work and keep io.run() from returning. An exception from the loop is rethrown in
    // this handler and so leaves through io.run().
    asio::co_spawn(io, (*server)->run(), [&signals](std::exception_ptr e) {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        if (e) {
            std::rethrow_exception(e);
        }
    });
    // Returns once both coroutines are done. After a signal that means the listener is closed and
    // the connection tasks have ended, because run waits for them.
    io.run();
    return 0;
}
