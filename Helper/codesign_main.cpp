// tobiri-codesign: signs and checks code the way the helper's code-signing layer reads it on
// this machine. Sign nested executables first, then the bundle that contains them.
#include "code_signing.hpp"
#include "linux_code_signing.hpp"

#include <cstdio>
#include <string>

#ifndef TOBIRI_TEAM_KEY
// Only a default: a --team-key argument replaces it for that run.
#define TOBIRI_TEAM_KEY ""
#endif

namespace {

const char* usage =
    "usage: tobiri-codesign --key KEY.pem --identifier ID [--team TEAM] PATH\n"
    "       tobiri-codesign --verify [--team-key HEX] PATH\n"
    "       tobiri-codesign --generate-key KEY.pem   (prints the public key for TOBIRI_TEAM_KEY)\n"
    "       tobiri-codesign --public-key KEY.pem\n";

}  // namespace

// Exits with 0 on success, 1 when the operation fails and 2 for a bad command line. Signing is the
// mode when no other is chosen.
int main(int argc, char** argv) {
    using namespace tobiri;
    std::string identifier;
    std::optional<std::string> team;
    std::string keyFile;
    std::string teamKey = TOBIRI_TEAM_KEY;
    std::string mode = "sign";
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches no branch below and ends in the
        // usage text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--identifier" && hasValue) {
            identifier = argv[++i];
        } else if (arg == "--team" && hasValue) {
            team = argv[++i];
        } else if (arg == "--key" && hasValue) {
            keyFile = argv[++i];
        } else if (arg == "--team-key" && hasValue) {
            teamKey = argv[++i];
        } else if (arg == "--verify") {
            mode = "verify";
        } else if ((arg == "--generate-key" || arg == "--public-key") && hasValue) {
            // Dropping the two dashes gives the mode name compared further down. The key file also
            // fills path, so the check after the loop passes and a later positional argument is
            // refused.
            mode = arg.substr(2);
            keyFile = argv[++i];
            path = keyFile;
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            // An empty path marks the command line as bad; leaving the loop at once keeps a later
            // argument from filling it again.
            path.clear();
            break;
        }
    }
    const bool ok = !path.empty() && (mode != "sign" || (!identifier.empty() && !keyFile.empty()));
    if (!ok) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Generating and verifying come before the load below, since neither needs an existing private
    // key file.
    if (mode == "generate-key") {
        const auto key = SigningKey::generate();
        // The public key is printed only after the private key has been saved, so a failed save
        // never yields a key text to build with.
        if (auto saved = key.save(keyFile); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().errorDescription.c_str());
            return 1;
        }
        std::printf("%s\n", teamKeyText(key.publicKey()).c_str());
        return 0;
    }
    if (mode == "verify") {
        LinuxCodeSigning signing(parseTeamKey(teamKey));
        auto code = signing.createWithPath(path);
        if (!code || !code->checkValidity(kSecCSCheckNestedCode | kSecCSStrictValidate)) {
            std::fprintf(stderr, "%s: invalid signature\n", path.c_str());
            return 1;
        }
        // A missing requirement prints an empty line and still counts as success.
        std::printf("%s\n", code->designatedRequirement().value_or("").c_str());
        return 0;
    }
    // Reached by the public-key and sign modes, which both need the private key.
    auto key = SigningKey::load(keyFile);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().errorDescription.c_str());
        return 1;
    }
    if (mode == "public-key") {
        std::printf("%s\n", teamKeyText(key->publicKey()).c_str());
        return 0;
    }
    if (auto r = signCode(path, identifier, team, *key); !r) {
        std::fprintf(stderr, "%s\n", r.error().errorDescription.c_str());
        return 1;
    }
    return 0;
}
