// tobiri-codesign: signs and checks code the way the helper's code-signing layer reads it on
// this machine. Sign nested executables first, then the bundle that contains them.
#include "code_signing.hpp"
#include "linux_code_signing.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace tobiri;
    std::string identifier;
    std::optional<std::string> team;
    std::string path;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--identifier" && i + 1 < argc) {
            identifier = argv[++i];
        } else if (arg == "--team" && i + 1 < argc) {
            team = argv[++i];
        } else if (arg == "--verify") {
            verify = true;
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty() || (!verify && identifier.empty())) {
        std::fputs(
            "usage: tobiri-codesign --identifier ID [--team TEAM] PATH\n"
            "       tobiri-codesign --verify PATH\n",
            stderr);
        return 2;
    }
    LinuxCodeSigning signing;
    if (verify) {
        auto code = signing.createWithPath(path);
        if (!code || !code->checkValidity(kSecCSCheckNestedCode | kSecCSStrictValidate)) {
            std::fprintf(stderr, "%s: invalid signature\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", code->designatedRequirement().value_or("").c_str());
        return 0;
    }
    if (auto r = signCode(path, identifier, team); !r) {
        std::fprintf(stderr, "%s\n", r.error().errorDescription.c_str());
        return 1;
    }
    return 0;
}
