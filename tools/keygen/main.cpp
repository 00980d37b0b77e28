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
#include "flags/flag_set.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view about = "Output lines, in order: key, masked link, plain link.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace vantu::config;
    std::string pskText;
    std::string host;
    bool linkOnly = false;
    vantu::flags::FlagSet flags("vantu-keygen");
    flags.String("psk", &pskText, "", "use this 64-digit hexadecimal key instead of a random one");
    flags.String("host", &host, "",
                 "also print the masked and the plain access link for this host");
    flags.Bool("link-only", &linkOnly, false, "print only the masked access link (needs -host)");
    if (auto status = vantu::flags::ParseCommandLine(flags, argc, argv, about)) {
        return *status;
    }
    const bool withHost = flags.IsSet("host");
    if (linkOnly && !withHost) {
        return vantu::flags::UsageError(flags, "-link-only needs -host", about);
    }

    PSKBytes psk{};
    if (flags.IsSet("psk")) {
        auto decoded = DecodePSK(pskText);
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
    if (!linkOnly) {
        out += EncodePSK(psk) + "\n";
    }
    if (withHost) {
        auto masked = maskedAccessLink(host, psk);
        if (!masked) {
            std::fprintf(stderr, "vantu-keygen: %s\n", masked.error().message().c_str());
            return 1;
        }
        out += *masked + "\n";
        if (!linkOnly) {
            // The masked link already passed the stricter v1 host check.
            out += plainAccessLink(host, psk).value() + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
