#include "linux_code_signing.hpp"

#include "plist_codec.hpp"
#include "state_files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

namespace tobiri {
namespace {

namespace fs = std::filesystem;

constexpr const char* sidecarSuffix = ".signature";
constexpr std::size_t maxBundleEntries = 100000;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    void update(const std::string& s) { update(s.data(), s.size()); }
    Bytes finish() {
        Bytes out(32);
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &n);
        out.resize(n);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::optional<Bytes> fileDigest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Sha256 sha;
    std::vector<char> buf(1 << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        sha.update(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return sha.finish();
}

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

bool isBundle(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// Digest of a bundle: every entry outside the signature folder, in sorted order, with the
// content digest of files and the target of links.
std::optional<Bytes> bundleDigest(const fs::path& bundle) {
    std::vector<std::string> lines;
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
    if (ec) {
        return std::nullopt;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || lines.size() > maxBundleEntries) {
            return std::nullopt;
        }
        const fs::path rel = it->path().lexically_relative(bundle);
        if (rel == "Contents/_CodeSignature") {
            it.disable_recursion_pending();
            continue;
        }
        const auto st = it->symlink_status(ec);
        if (fs::is_symlink(st)) {
            lines.push_back("L " + rel.string() + '\0' + fs::read_symlink(it->path(), ec).string());
        } else if (fs::is_directory(st)) {
            lines.push_back("D " + rel.string());
        } else if (fs::is_regular_file(st)) {
            auto d = fileDigest(it->path());
            if (!d) {
                return std::nullopt;
            }
            lines.push_back("F " + rel.string() + '\0' + hex(*d));
        } else {
            return std::nullopt;  // devices and sockets have no place in a bundle
        }
    }
    std::sort(lines.begin(), lines.end());
    Sha256 sha;
    for (const auto& line : lines) {
        sha.update(line);
        sha.update("\n", 1);
    }
    return sha.finish();
}

std::optional<Bytes> codeDigest(const fs::path& path) {
    return isBundle(path) ? bundleDigest(path) : fileDigest(path);
}

struct Record {
    std::string identifier;
    std::optional<std::string> team;
    Bytes digest;
};

std::optional<Record> readRecord(const fs::path& code) {
    PosixStateFiles files;
    auto bytes = files.read(signatureRecordPath(code));
    if (!bytes || !*bytes) {
        return std::nullopt;
    }
    auto decoded = decodePlist(**bytes);
    const auto* root = decoded ? decoded->get<Dictionary>() : nullptr;
    if (root == nullptr) {
        return std::nullopt;
    }
    const Value* id = find(*root, SigningKeys::kSecCodeInfoIdentifier);
    const Value* digest = find(*root, "digest");
    if (id == nullptr || !id->is<std::string>() || digest == nullptr || !digest->is<Bytes>()) {
        return std::nullopt;
    }
    Record r{*id->get<std::string>(), std::nullopt, *digest->get<Bytes>()};
    if (const Value* team = find(*root, SigningKeys::kSecCodeInfoTeamIdentifier)) {
        if (const auto* text = team->get<std::string>()) {
            r.team = *text;
        }
    }
    return r;
}

std::string requirementOf(const Record& r) {
    std::string text = "identifier \"" + r.identifier + "\" and ";
    if (r.team) {
        return text + "certificate leaf[subject.OU] = \"" + *r.team + "\"";
    }
    return text + "cdhash H\"" + hex(r.digest) + "\"";
}

class LinuxStaticCode final : public StaticCode {
public:
    explicit LinuxStaticCode(fs::path path) : path_(std::move(path)) {}

    bool checkValidity(std::uint32_t flags) override {
        const auto record = readRecord(path_);
        const auto digest = codeDigest(path_);
        if (!record || !digest || *digest != record->digest) {
            return false;
        }
        if ((flags & kSecCSCheckNestedCode) != 0 && isBundle(path_)) {
            return nestedCodeValid();
        }
        return true;
    }

    std::optional<Dictionary> signingInformation() override {
        const auto record = readRecord(path_);
        if (!record) {
            return std::nullopt;
        }
        Dictionary info{{SigningKeys::kSecCodeInfoIdentifier, Value(record->identifier)}};
        if (record->team) {
            info.emplace(SigningKeys::kSecCodeInfoTeamIdentifier, Value(*record->team));
        }
        return info;
    }

    std::optional<std::string> designatedRequirement() override {
        const auto record = readRecord(path_);
        return record ? std::optional<std::string>(requirementOf(*record)) : std::nullopt;
    }

private:
    // Every signed executable in Contents/MacOS must be valid on its own.
    bool nestedCodeValid() {
        std::error_code ec;
        const fs::path macos = path_ / "Contents" / "MacOS";
        fs::directory_iterator it(macos, ec);
        if (ec) {
            return true;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                return false;
            }
            const auto name = it->path().filename().string();
            const std::string suffix = sidecarSuffix;
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            const fs::path nested = macos / name.substr(0, name.size() - suffix.size());
            if (!LinuxStaticCode(nested).checkValidity(0)) {
                return false;
            }
        }
        return true;
    }

    fs::path path_;
};

std::optional<fs::path> resolvedLink(const fs::path& link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string path(buf, static_cast<std::size_t>(n));
    // The running image was replaced or deleted: nothing on disk speaks for it.
    if (path.size() >= 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) {
        return std::nullopt;
    }
    return fs::path(path);
}

// The code a running executable belongs to: its application bundle when it sits in one.
fs::path enclosingCode(const fs::path& exe) {
    const fs::path bundle = exe.parent_path().parent_path().parent_path();
    if (exe.parent_path().filename() == "MacOS" &&
        exe.parent_path().parent_path().filename() == "Contents" && bundle.extension() == ".app") {
        return bundle;
    }
    return exe;
}

// The process's running image must be the very file the signature covers.
bool runningImageMatches(const fs::path& procExe, const fs::path& exe) {
    const auto running = fileDigest(procExe);
    const auto onDisk = fileDigest(exe);
    return running && onDisk && *running == *onDisk;
}

}  // namespace

fs::path signatureRecordPath(const fs::path& path) {
    if (isBundle(path)) {
        return path / "Contents" / "_CodeSignature" / "CodeSignature.plist";
    }
    return fs::path(path.string() + sidecarSuffix);
}

std::unique_ptr<StaticCode> LinuxCodeSigning::createWithPath(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !(fs::is_regular_file(st) || fs::is_directory(st))) {
        return nullptr;
    }
    return std::make_unique<LinuxStaticCode>(fs::canonical(path, ec));
}

bool LinuxCodeSigning::checkSelfValidity() {
    const auto exe = resolvedLink("/proc/self/exe");
    if (!exe) {
        return false;
    }
    auto code = createWithPath(*exe);
    return code && code->checkValidity(kSecCSStrictValidate) &&
           runningImageMatches("/proc/self/exe", *exe);
}

bool LinuxCodeSigning::processSatisfies(pid_t pid, const std::string& requirement) {
    const fs::path procExe = "/proc/" + std::to_string(pid) + "/exe";
    const auto exe = resolvedLink(procExe);
    if (!exe) {
        return false;
    }
    auto code = createWithPath(enclosingCode(*exe));
    if (!code || !code->checkValidity(kSecCSCheckNestedCode | kSecCSStrictValidate)) {
        return false;
    }
    const auto dr = code->designatedRequirement();
    return dr && *dr == requirement && runningImageMatches(procExe, *exe);
}

Result<void> signCode(const fs::path& path, const std::string& identifier,
                      const std::optional<std::string>& team) {
    const auto bad = [](const std::string& s) {
        return s.empty() || s.find_first_of("\"\\") != std::string::npos;
    };
    if (bad(identifier) || (team && bad(*team))) {
        return fail("identifier and team must be non-empty and free of quotes and backslashes");
    }
    const auto digest = codeDigest(path);
    if (!digest) {
        return fail("cannot read the code at " + path.string());
    }
    Dictionary record{{SigningKeys::kSecCodeInfoIdentifier, Value(identifier)},
                      {"digest", Value(*digest)},
                      {"format", Value(1)}};
    if (team) {
        record.emplace(SigningKeys::kSecCodeInfoTeamIdentifier, Value(*team));
    }
    auto bytes = encodeBinaryPlist(Value(std::move(record)));
    if (!bytes) {
        return bytes.error();
    }
    const auto where = signatureRecordPath(path);
    std::error_code ec;
    fs::create_directories(where.parent_path(), ec);
    PosixStateFiles files;
    return files.writeAtomically(where, *bytes);
}

}  // namespace tobiri
