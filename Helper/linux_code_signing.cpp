/*
 * Signs code, and decides whether code on disk or a running process matches its signature record.
 * signCode and LinuxStaticCode::verify share measure, which scans a bundle, hashes its files and
 * digests a sorted manifest, so a change to that manifest format makes existing bundle records
 * fail. For a process, LinuxCodeSigning goes from /proc to the running image, then to its record,
 * the measured files and the executable mappings. Verified carries the file ids from the
 * measurement to those last comparisons, and a deadline fixed at the start bounds the hashing.
 */
#include "linux_code_signing.hpp"

#include "state_files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tobiri {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* sidecarSuffix = ".signature";

// Owns one file descriptor and closes it on destruction. A negative value means none, so a failed
// open can be wrapped directly and tested with operator bool.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // Swapping hands the old descriptor to the source, which closes it when it is destroyed.
    // openNoFollow relies on this: the parent folder stays open until openat has returned the
    // child.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens an absolute path one component at a time, following no symbolic link anywhere on
// the way and never blocking on the last one (a FIFO or a device is opened, then refused by
// its type).
Fd openNoFollow(const fs::path& path, int flags) {
    if (!path.is_absolute()) {
        return Fd();
    }
    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        if (part.empty()) {
            continue;
        }
        if (part == "." || part == "..") {
            return Fd();
        }
        parts.push_back(part.string());
    }
    // O_NOFOLLOW guards just the last component of the path given to openat, which is why the path
    // is walked part by part. For /a/b/c the folders "a" and "b" are opened with O_DIRECTORY and
    // "c" with the caller's flags; a failure at one step leaves dir empty and ends the loop.
    for (std::size_t i = 0; dir && i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int f = last ? flags : O_RDONLY | O_DIRECTORY;
        dir = Fd(::openat(dir.get(), parts[i].c_str(), f | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    return dir;
}

// Device and inode together identify a file whatever name it was reached by. The defaulted
// comparison also gives the ordering that std::set needs.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};

// Incremental SHA-256 over an OpenSSL context that the object owns; copying is deleted because two
// owners would free the same context. finish ends the computation, so each digest needs a new
// object.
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

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        // The high half of the byte comes first: 0xa7 gives digits[10] and digits[7], "a7".
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Reads at most `limit` bytes of a regular file that must still be the file `id` of `size`
// bytes; feeds them to `sha` (when given) and to `out` (when given).
bool readRegular(int fd, const FileId& id, std::uint64_t size, Clock::time_point deadline,
                 Sha256* sha, Bytes* out) {
    // The identity and size noted earlier are compared with the descriptor now open, so a file
    // swapped or resized between the scan and this read is refused before its content is used.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != id ||
        static_cast<std::uint64_t>(st.st_size) != size) {
        return false;
    }
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t done = 0;
    for (;;) {
        if (Clock::now() > deadline) {
            return false;
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            // End of file counts as success just when the byte total equals the stated size. A
            // file of 100000 bytes arrives at best as 65536 and 34464, then 0; one that shrank
            // meanwhile ends with a smaller total and fails.
            return done == size;
        }
        done += static_cast<std::uint64_t>(n);
        if (done > size) {
            return false;  // it grew under us
        }
        if (sha != nullptr) {
            sha->update(buf.data(), static_cast<std::size_t>(n));
        }
        if (out != nullptr) {
            out->insert(out->end(), buf.begin(), buf.begin() + n);
        }
    }
}

// One entry of a bundle, found from its folder alone (nothing opened but folders).
struct Entry {
    std::string rel;
    char type = 'F';  // 'F' file, 'D' folder, 'L' link
    FileId id;
    std::uint64_t size = 0;
    std::string target;
};

// Walks a bundle depth first, collecting its entries and the total size of its regular files
// without reading file content. The results are meaningful only after run returned true, because a
// scan that fails midway leaves partial lists behind.
class BundleScan {
public:
    BundleScan(const CodeCheckLimits& limits, Clock::time_point deadline)
        : limits_(limits), deadline_(deadline) {}

    bool run(int root) { return folder(root, "", 0); }

    std::vector<Entry> entries;
    std::uint64_t bytes = 0;

private:
    bool folder(int fd, const std::string& rel, int depth) {
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
        // keeps fd usable for the fstatat, readlinkat and openat calls made after the listing.
        const int copy = ::dup(fd);
        DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
        if (dir == nullptr) {
            if (copy >= 0) {
                ::close(copy);
            }
            return false;
        }
        std::vector<std::string> names;
        bool ok = true;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            // A line break in a name would make two different bundles hash alike.
            if (name.find('\n') != std::string::npos ||
                entries.size() + names.size() >= limits_.maxEntries) {
                ok = false;
                break;
            }
            names.push_back(name);
        }
        ::closedir(dir);
        // Names are gathered and the stream closed before descending, so each nesting level holds
        // one open folder rather than two.
        for (std::size_t i = 0; ok && i < names.size(); ++i) {
            ok = entry(fd, names[i], rel.empty() ? names[i] : rel + "/" + names[i], depth);
        }
        return ok;
    }

    bool entry(int dirFd, const std::string& name, const std::string& rel, int depth) {
        if (Clock::now() > deadline_) {
            return false;
        }
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        Entry e{rel, 'F', FileId{st.st_dev, st.st_ino}, 0, {}};
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
            // readlinkat cuts a long target silently, so a completely filled buffer is treated as
            // possibly truncated and refused.
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
                return false;
            }
            e.type = 'L';
            e.target.assign(buf, static_cast<std::size_t>(n));
            if (e.target.find('\n') != std::string::npos) {
                return false;
            }
            entries.push_back(std::move(e));
            return true;
        }
        if (S_ISDIR(st.st_mode)) {
            // The signature folder holds the record itself, which cannot cover itself.
            if (rel == "Contents/_CodeSignature") {
                return true;
            }
            e.type = 'D';
            entries.push_back(std::move(e));
            const Fd sub(::openat(dirFd, name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // The root is depth 0, and with maxDepth 64 a folder at depth 64 is still listed, but
            // a folder found inside it fails the scan.
            return sub && depth < limits_.maxDepth && folder(sub.get(), rel, depth + 1);
        }
        if (!S_ISREG(st.st_mode)) {
            return false;  // FIFOs, sockets and devices have no place in a bundle
        }
        e.size = static_cast<std::uint64_t>(st.st_size);
        // Only regular files add to the total; folders and links count as entries of zero bytes.
        // The limit is tested after each file, so an oversized bundle stops the scan early.
        bytes += e.size;
        if (bytes > limits_.maxBytes) {
            return false;
        }
        entries.push_back(std::move(e));
        return true;
    }

    const CodeCheckLimits& limits_;
    Clock::time_point deadline_;
};

// lstat does not follow links, so a link to a folder counts as no bundle; openNoFollow then
// refuses it as a path.
bool isBundlePath(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Bytes> readRecordBytes(const fs::path& code) {
    const Fd fd = openNoFollow(signatureRecordPath(code), O_RDONLY);
    struct stat st {};
    // The size limit is applied before reading, so an oversized file in the record's place is
    // never loaded into memory. readRegular then holds the file to the size seen here.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > maxSignatureRecordBytes) {
        return std::nullopt;
    }
    Bytes bytes;
    if (!readRegular(fd.get(), FileId{st.st_dev, st.st_ino}, static_cast<std::uint64_t>(st.st_size),
                     Clock::now() + std::chrono::seconds(5), nullptr, &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

// Processes are matched by comparing this text for equality, so its wording and spacing must stay
// exactly the same wherever a requirement is kept. Without a team it names the digest, so changed
// code gets a different requirement; with a team the text survives updates.
std::string requirementOf(const SignatureRecord& r) {
    std::string text = "identifier \"" + r.identifier + "\" and ";
    if (r.team) {
        return text + "certificate leaf[subject.OU] = \"" + *r.team + "\"";
    }
    return text + "cdhash H\"" + hex(r.digest) + "\"";
}

// What a successful check of code found: the files that make it up.
struct Verified {
    std::set<FileId> files;
    // Filled in just for a standalone executable. For a bundle it keeps its zero default, and
    // callers look the running image up in files instead.
    FileId executable;
};

// The digest, entry count and size of the code at `path`, hashed only once its shape matches
// `expected` (when given); the files it consists of go to `verified`.
std::optional<SignatureRecord> measure(const fs::path& path, const CodeCheckLimits& limits,
                                       Clock::time_point deadline, const SignatureRecord* expected,
                                       Verified* verified,
                                       std::vector<Entry>* entriesOut = nullptr) {
    const bool bundle = isBundlePath(path);
    const Fd root = openNoFollow(path, bundle ? O_RDONLY | O_DIRECTORY : O_RDONLY);
    if (!root) {
        return std::nullopt;
    }
    SignatureRecord measured;
    if (!bundle) {
        struct stat st {};
        if (::fstat(root.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        measured.entries = 1;
        measured.bytes = static_cast<std::uint64_t>(st.st_size);
        // A lone file must be recorded as exactly one entry, so a record made for a bundle is
        // turned away here, before hashing.
        if (expected != nullptr && (expected->bytes != measured.bytes || expected->entries != 1)) {
            return std::nullopt;
        }
        Sha256 sha;
        const FileId id{st.st_dev, st.st_ino};
        if (measured.bytes > limits.maxBytes ||
            !readRegular(root.get(), id, measured.bytes, deadline, &sha, nullptr)) {
            return std::nullopt;
        }
        measured.digest = sha.finish();
        if (verified != nullptr) {
            verified->files.insert(id);
            verified->executable = id;
        }
        return measured;
    }
    BundleScan scan(limits, deadline);
    if (!scan.run(root.get())) {
        return std::nullopt;
    }
    measured.entries = scan.entries.size();
    measured.bytes = scan.bytes;
    // A bundle that is not the size the record states is refused before a byte is hashed.
    if (expected != nullptr &&
        (expected->entries != measured.entries || expected->bytes != measured.bytes)) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (const auto& e : scan.entries) {
        if (e.type == 'L') {
            // The leading letter separates the entry types, and the zero byte marks where the name
            // ends, since a file name cannot contain one. Without it a link "a" to "bc" and a link
            // "ab" to "c" would give the same line.
            lines.push_back("L " + e.rel + '\0' + e.target);
        } else if (e.type == 'D') {
            lines.push_back("D " + e.rel);
        } else {
            // The file is opened again by path after the scan, and readRegular compares it with
            // the id and size the scan saw, so a replacement made in between fails the
            // measurement.
            const Fd fd = openNoFollow(path / e.rel, O_RDONLY);
            Sha256 sha;
            if (!fd || !readRegular(fd.get(), e.id, e.size, deadline, &sha, nullptr)) {
                return std::nullopt;
            }
            lines.push_back("F " + e.rel + '\0' + hex(sha.finish()));
            if (verified != nullptr) {
                verified->files.insert(e.id);
            }
        }
    }
    // readdir promises no order, so the lines are sorted to give the same digest for the same
    // content on every file system.
    std::sort(lines.begin(), lines.end());
    Sha256 sha;
    for (const auto& line : lines) {
        sha.update(line);
        sha.update("\n", 1);
    }
    measured.digest = sha.finish();
    if (entriesOut != nullptr) {
        *entriesOut = std::move(scan.entries);
    }
    return measured;
}

// One piece of code on disk, given by path. Nothing is cached: each query reads and verifies the
// record again, so its answer reflects the disk at the time of the call.
class LinuxStaticCode final : public StaticCode {
public:
    LinuxStaticCode(fs::path path, const std::optional<TeamKey>& key, const CodeCheckLimits& limits)
        : path_(std::move(path)), key_(key), limits_(limits) {}

    bool checkValidity(std::uint32_t flags) override {
        return verify(flags, Clock::now() + limits_.checkTime, nullptr);
    }

    // The record first: without a valid signature nothing else is read.
    std::optional<SignatureRecord> record() const {
        const auto bytes = readRecordBytes(path_);
        return bytes ? verifySignatureRecord(*bytes, key_) : std::nullopt;
    }

    // The measurement must agree with the record in entries, bytes and digest. The flags decide
    // just whether nested executables are checked as well. verified may be partly filled when this
    // returns false, so callers may use it only after true.
    bool verify(std::uint32_t flags, Clock::time_point deadline, Verified* verified) const {
        const auto signed_ = record();
        if (!signed_) {
            return false;
        }
        std::vector<Entry> entries;
        const auto measured = measure(path_, limits_, deadline, &*signed_, verified, &entries);
        if (!measured || measured->digest != signed_->digest) {
            return false;
        }
        return (flags & kSecCSCheckNestedCode) == 0 || nestedCodeValid(entries, deadline);
    }

    std::optional<Dictionary> signingInformation() override {
        const auto r = record();
        if (!r) {
            return std::nullopt;
        }
        Dictionary info{{SigningKeys::kSecCodeInfoIdentifier, Value(r->identifier)}};
        if (r->team) {
            info.emplace(SigningKeys::kSecCodeInfoTeamIdentifier, Value(*r->team));
        }
        return info;
    }

    std::optional<std::string> designatedRequirement() override {
        const auto r = record();
        return r ? std::optional<std::string>(requirementOf(*r)) : std::nullopt;
    }

private:
    // Every signed executable in Contents/MacOS must be valid on its own; it must be a regular
    // file of the bundle, never a link out of it.
    bool nestedCodeValid(const std::vector<Entry>& entries, Clock::time_point deadline) const {
        const std::string folder = "Contents/MacOS/";
        const std::string suffix = sidecarSuffix;
        for (const auto& e : entries) {
            // Picks the signature files lying directly in the folder.
            // "Contents/MacOS/tool.signature" leads to "Contents/MacOS/tool", while the
            // 25-character "Contents/MacOS/.signature" has no name left and is skipped, as is one
            // in a subfolder.
            if (e.type != 'F' || !e.rel.starts_with(folder) || !e.rel.ends_with(suffix) ||
                e.rel.size() <= folder.size() + suffix.size() ||
                e.rel.find('/', folder.size()) != std::string::npos) {
                continue;
            }
            const std::string nested = e.rel.substr(0, e.rel.size() - suffix.size());
            const bool regular = std::any_of(entries.begin(), entries.end(), [&](const Entry& x) {
                return x.rel == nested && x.type == 'F';
            });
            // Flags of 0 stop the check at the nested executable itself, and passing the same
            // deadline keeps nested hashing inside the time allowed for the whole check.
            if (!regular ||
                !LinuxStaticCode(path_ / nested, key_, limits_).verify(0, deadline, nullptr)) {
                return false;
            }
        }
        return true;
    }

    fs::path path_;
    std::optional<TeamKey> key_;
    CodeCheckLimits limits_;
};

// The whole of a small /proc file (environ, maps), or none when it is larger than `limit`.
std::optional<std::string> readProcFile(int procFd, const char* name, std::size_t limit) {
    const Fd fd(::openat(procFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    // Files in /proc report no useful size, so this reads until end of file and tests the limit on
    // what has arrived.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            return std::nullopt;
        }
    }
}

// The dynamic loader takes code from its own variables (LD_PRELOAD, LD_LIBRARY_PATH,
// LD_AUDIT, ...) and tunables; a process started with any of them may run foreign code.
bool environmentClean(int procFd) {
    const auto environ = readProcFile(procFd, "environ", 1 << 20);
    if (!environ) {
        return false;
    }
    std::size_t pos = 0;
    while (pos < environ->size()) {
        // Variables are separated by zero bytes. In "A=1\0LD_DEBUG=all\0" the first pass sees
        // "A=1" and moves pos to 4, and the second sees the LD_ prefix and refuses. A last entry
        // without a terminator ends at the end of the text.
        const auto end = std::min(environ->find('\0', pos), environ->size());
        const std::string_view var(environ->data() + pos, end - pos);
        if (var.starts_with("LD_") || var.starts_with("GLIBC_TUNABLES=")) {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

// Folders whose files only root can place: the system's shared libraries.
bool inSystemLibraryFolder(std::string_view path) {
    // The closing slashes keep a name such as /library/x.so from matching /lib/. This judges the
    // path text alone; owner and permissions are checked by mappingsClean.
    for (const std::string_view prefix : {"/lib/", "/lib32/", "/lib64/", "/libx32/", "/usr/lib/",
                                          "/usr/lib32/", "/usr/lib64/", "/usr/libx32/"}) {
        if (path.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// Every executable mapping of the process is the signed code's own or a root-owned system
// library; anonymous executable memory, deleted files and other files are foreign code.
bool mappingsClean(int procFd, const Verified& verified) {
    const auto maps = readProcFile(procFd, "maps", 16 << 20);
    if (!maps) {
        return false;
    }
    std::size_t pos = 0;
    while (pos < maps->size()) {
        const auto end = std::min(maps->find('\n', pos), maps->size());
        const std::string_view line(maps->data() + pos, end - pos);
        pos = end + 1;
        // start-end perms offset dev inode [path]
        std::size_t field = 0;
        std::size_t i = 0;
        std::string_view range;
        std::string_view perms;
        // Steps over the five fixed fields and keeps the first two. In "1000-2000 r-xp 00000000
        // 08:01 42   /usr/lib/a.so" the range is "1000-2000", the permissions are "r-xp", and i
        // ends just behind the space after 42.
        while (field < 5 && i < line.size()) {
            const auto stop = std::min(line.find(' ', i), line.size());
            if (field == 0) {
                range = line.substr(i, stop - i);
            } else if (field == 1) {
                perms = line.substr(i, stop - i);
            }
            ++field;
            i = stop + 1;
        }
        // The third permission letter is the execute bit, so "r--p" and "rw-p" mappings are
        // skipped whatever file they come from.
        if (perms.size() < 3 || perms[2] != 'x') {
            continue;
        }
        // The path is padded with spaces. A line that ends right after the inode leaves i one past
        // its end, and the min keeps the search start within the line.
        const auto first = line.find_first_not_of(' ', std::min(i, line.size()));
        const std::string_view name =
            first == std::string_view::npos ? std::string_view() : line.substr(first);
        // The kernel supplies these two regions itself and no file stands behind them, so they are
        // accepted before names without a leading slash are refused.
        if (name == "[vdso]" || name == "[vsyscall]") {
            continue;
        }
        if (name.empty() || name.front() != '/' || name.ends_with(" (deleted)")) {
            return false;
        }
        // The entry under map_files leads to the file that is really mapped, whereas the printed
        // path may by now name another one. It is a link, so O_NOFOLLOW must not be added here.
        const std::string mapFile = "map_files/" + std::string(range);
        const Fd fd(::openat(procFd, mapFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        if (verified.files.count(FileId{st.st_dev, st.st_ino}) != 0) {
            continue;
        }
        // 022 selects the write bits of group and others. Mode 0755 leaves 0 and passes, while
        // 0775 leaves 020 and is refused.
        if (!inSystemLibraryFolder(name) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
            return false;
        }
    }
    return true;
}

// The id comes from opening the exe link, so it describes the image being executed and not
// whatever now lies at its path. The path is worked out just when the caller asks for it.
std::optional<FileId> runningImage(int procFd, fs::path* path) {
    const Fd exe(::openat(procFd, "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!exe || ::fstat(exe.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    if (path != nullptr) {
        char buf[4096];
        const ssize_t n = ::readlinkat(procFd, "exe", buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
            return std::nullopt;
        }
        std::string text(buf, static_cast<std::size_t>(n));
        // The running image was replaced or deleted: nothing on disk speaks for it.
        if (text.ends_with(" (deleted)") || text.empty() || text[0] != '/') {
            return std::nullopt;
        }
        *path = text;
    }
    return FileId{st.st_dev, st.st_ino};
}

// The code a running executable belongs to: its application bundle when it sits in one.
fs::path enclosingCode(const fs::path& exe) {
    // For /Applications/X.app/Contents/MacOS/x this returns /Applications/X.app. If one of the
    // three names differs, the executable stands for itself and needs its own signature file.
    const fs::path bundle = exe.parent_path().parent_path().parent_path();
    if (exe.parent_path().filename() == "MacOS" &&
        exe.parent_path().parent_path().filename() == "Contents" && bundle.extension() == ".app") {
        return bundle;
    }
    return exe;
}

}  // namespace

fs::path signatureRecordPath(const fs::path& path) {
    if (isBundlePath(path)) {
        return path / "Contents" / "_CodeSignature" / "CodeSignature.plist";
    }
    return fs::path(path.string() + sidecarSuffix);
}

LinuxCodeSigning::LinuxCodeSigning(std::optional<TeamKey> teamKey, CodeCheckLimits limits)
    : teamKey_(teamKey), limits_(limits) {}

std::unique_ptr<StaticCode> LinuxCodeSigning::createWithPath(const fs::path& path) {
    // Code is judged by where it really is; a path through a link proves nothing.
    const Fd fd = openNoFollow(path, O_RDONLY);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        return nullptr;
    }
    // Success here means that the path could be opened and is a file or folder. The signature has
    // not been looked at yet, so callers must still use checkValidity.
    return std::make_unique<LinuxStaticCode>(path.lexically_normal(), teamKey_, limits_);
}

// Checks the running executable as a standalone file with its own signature file, not as part of a
// bundle. The final comparison ties the hashed file to the image in execution, which a file
// replaced at the same path would not match.
bool LinuxCodeSigning::checkSelfValidity() {
    const Fd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path exe;
    const auto running = proc ? runningImage(proc.get(), &exe) : std::nullopt;
    Verified verified;
    return running &&
           LinuxStaticCode(exe, teamKey_, limits_)
               .verify(kSecCSStrictValidate, Clock::now() + limits_.checkTime, &verified) &&
           verified.executable == *running;
}

// Goes from cheap to costly: the image and environment, then the record's requirement, then
// hashing and the mappings. The mappings need the file set that verify fills, so they must come
// last of these.
bool LinuxCodeSigning::processSatisfies(pid_t pid, const std::string& requirement) {
    const auto deadline = Clock::now() + limits_.checkTime;
    // The folder stays bound to this process: if it ends and its id is reused, every later
    // read through it fails instead of judging the newcomer.
    const Fd proc(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path exe;
    const auto running = proc ? runningImage(proc.get(), &exe) : std::nullopt;
    if (!running || !environmentClean(proc.get())) {
        return false;
    }
    const LinuxStaticCode code(enclosingCode(exe), teamKey_, limits_);
    const auto record = code.record();
    if (!record || requirementOf(*record) != requirement) {
        return false;  // decided before a byte of the code is hashed
    }
    Verified verified;
    if (!code.verify(kSecCSCheckNestedCode | kSecCSStrictValidate, deadline, &verified) ||
        verified.files.count(*running) == 0 || !mappingsClean(proc.get(), verified)) {
        return false;
    }
    // Still the same image, started the same way: it did not exec something else, or finish
    // an exec, while we looked.
    return runningImage(proc.get(), nullptr) == running && environmentClean(proc.get());
}

Result<void> signCode(const fs::path& path, const std::string& identifier,
                      const std::optional<std::string>& team, const SigningKey& key) {
    const auto bad = [](const std::string& s) {
        // Both values are placed between double quotes by requirementOf. A quote or backslash
        // inside one could end or alter the quoted part and make the requirement text ambiguous.
        return s.empty() || s.find_first_of("\"\\") != std::string::npos;
    };
    if (bad(identifier) || (team && bad(*team))) {
        return fail("identifier and team must be non-empty and free of quotes and backslashes");
    }
    CodeCheckLimits limits;
    // Signing hashes the code in full with no peer waiting, so it gets an hour in place of the
    // short default; the limits on entries, depth and bytes stay as they are for checking.
    limits.checkTime = std::chrono::hours(1);
    auto measured = measure(path, limits, Clock::now() + limits.checkTime, nullptr, nullptr);
    if (!measured) {
        return fail("cannot read the code at " + path.string() +
                    " (only files, folders and links, no link on the way)");
    }
    measured->identifier = identifier;
    measured->team = team;
    auto bytes = encodeSignatureRecord(*measured, key);
    if (!bytes) {
        return bytes.error();
    }
    // Writing the record after measuring does not upset the digest: a bundle's signature folder is
    // left out of the scan, and an executable's signature file lies beside it.
    const auto where = signatureRecordPath(path);
    std::error_code ec;
    fs::create_directories(where.parent_path(), ec);
    PosixStateFiles files;
    return files.writeAtomically(where, *bytes);
}

}  // namespace tobiri
