// vantu-keygen: makes client keys and access links for development, tests and the demo.
// Never shipped to users.
//
//   vantu-keygen [-psk HEX] [-host HOST] [-link-only]
//
// Output, one item per line, in this order:
//   1. the key as 64 lower-case hexadecimal digits   (left out with -link-only)
//   2. the masked access link "tobiri://v1/..."       (only with -host)
//   3. the plain access link "vantu://HOST/<key>"     (only with -host; left out with -link-only)
//
// Without -psk the key is 32 fresh random bytes. Exit status 0 on success, 1 for an invalid key,
// host or random-source failure, 2 for a malformed command line.
#include "config/key.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usageText =
    "Usage: vantu-keygen [-psk HEX] [-host HOST] [-link-only]\n"
    "  -psk HEX     use this 64-digit hexadecimal key instead of a random one\n"
    "  -host HOST   also print the masked and the plain access link for HOST\n"
    "  -link-only   print only the masked access link (needs -host)\n"
    "Output lines, in order: key, masked link, plain link.\n";

struct Args {
    std::optional<std::string> psk;
    std::optional<std::string> host;
    bool linkOnly = false;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s\n%.*s", message.c_str(), static_cast<int>(usageText.size()),
                 usageText.data());
    return 2;
}

// Returns an exit status when parsing ends the program, nothing to go on.
std::optional<int> parseArgs(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') {
            return usageError("unexpected argument: " + std::string(arg));
        }
        arg.remove_prefix(arg[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            value = std::string(arg.substr(eq + 1));
            arg = arg.substr(0, eq);
        }
        if (arg == "h" || arg == "help") {
            std::fwrite(usageText.data(), 1, usageText.size(), stdout);
            return 0;
        }
        if (arg == "link-only") {
            if (value) {
                return usageError("-link-only takes no value");
            }
            args.linkOnly = true;
            continue;
        }
        if (arg != "psk" && arg != "host") {
            return usageError("unknown flag: -" + std::string(arg));
        }
        if (!value) {
            if (i + 1 >= argc) {
                return usageError("flag needs an argument: -" + std::string(arg));
            }
            value = argv[++i];
        }
        (arg == "psk" ? args.psk : args.host) = std::move(*value);
    }
    if (args.linkOnly && !args.host) {
        return usageError("-link-only needs -host");
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantu::config;
    Args args;
    if (auto status = parseArgs(argc, argv, args)) {
        return *status;
    }

    PSKBytes psk{};
    if (args.psk) {
        auto decoded = DecodePSK(*args.psk);
        if (!decoded) {
            std::fprintf(stderr, "vantu-keygen: -psk must be 64 hexadecimal digits\n");
            return 1;
        }
        psk = *decoded;
    } else if (RAND_bytes(psk.data(), static_cast<int>(psk.size())) != 1) {
        std::fprintf(stderr, "vantu-keygen: random source failed\n");
        return 1;
    }

    std::string out;
    if (!args.linkOnly) {
        out += EncodePSK(psk) + "\n";
    }
    if (args.host) {
        auto masked = maskedAccessLink(*args.host, psk);
        if (!masked) {
            std::fprintf(stderr, "vantu-keygen: %s\n", masked.error().message().c_str());
            return 1;
        }
        out += *masked + "\n";
        if (!args.linkOnly) {
            // The masked link already passed the stricter v1 host check.
            out += plainAccessLink(*args.host, psk).value() + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
