/*
 * Keeps a P-256 key on disk and signs with it. Opening reads the key file, creates one if it is
 * absent and then reads again, so the key in use is the one on disk even when two processes start
 * together. The bytes go through a single parser that also checks the curve and that the two key
 * halves match. The public key is encoded once, when the signer is built, and the signer changes
 * nothing afterwards. Failures come back as results, except that a failed signature is an empty
 * vector.
 */
#include "clientcore/device.hpp"

#include "asiox/small_file.hpp"
#include "clientcore/files.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantu::clientcore {
namespace {

using boost::system::error_code;
using detail::makeDirs;
using detail::osError;
using detail::parentOf;

// An RFC 5915 P-256 key takes about 121 bytes; a file much larger cannot hold one.
constexpr std::size_t maxDeviceFileSize = 1024;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Parses RFC 5915 DER; only a P-256 key whose halves belong together, with nothing after it,
// is accepted.
Pkey parseDeviceKey(std::string_view der) {
    EVP_PKEY* raw = nullptr;
    // "type-specific" must stay the same here and in `encodeDeviceKey`, or files written by
    // `createDeviceFile` could no longer be read back.
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC",
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (dctx == nullptr) {
        return nullptr;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    std::size_t left = der.size();
    // The decoder advances `data` and lowers `left` by what it consumed, so a nonzero `left` below
    // means bytes after the key. Empty input counts as a failure without calling it.
    const int ok = der.empty() ? 0 : OSSL_DECODER_from_data(dctx, &data, &left);
    OSSL_DECODER_CTX_free(dctx);
    // Takes ownership before the result is examined, so a key set by a decode that is then
    // rejected is still freed.
    Pkey key(raw);
    if (ok != 1 || !key || left != 0) {
        return nullptr;
    }
    char group[64] = {};
    std::size_t groupLen = 0;
    // The decoder was asked for "EC", which covers other curves too. OpenSSL reports P-256 under
    // the name "prime256v1".
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &groupLen) != 1 ||
        std::strcmp(group, "prime256v1") != 0) {
        return nullptr;
    }
    // The file carries the public key beside the private one, and the decoder takes both as
    // they are: a damaged file would sign with one key and present the other.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    const bool pairs = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!pairs) {
        return nullptr;
    }
    return key;
}

// Encodes the whole key pair in the form `parseDeviceKey` accepts. With `out` null on entry
// OpenSSL allocates the buffer, which is copied into the string and must go back through
// `OPENSSL_free`.
boost::system::result<std::string> encodeDeviceKey(EVP_PKEY* key) {
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
    if (ectx == nullptr) {
        return make_error_code(Error::errDeviceKey);
    }
    unsigned char* out = nullptr;
    std::size_t len = 0;
    const int ok = OSSL_ENCODER_to_data(ectx, &out, &len);
    OSSL_ENCODER_CTX_free(ectx);
    if (ok != 1 || out == nullptr) {
        return make_error_code(Error::errDeviceKey);
    }
    std::string der(reinterpret_cast<const char*>(out), len);
    OPENSSL_free(out);
    return der;
}

/// The software signer over the key in the device file.
class SoftwareDevice final : public proto::DeviceSigner {
public:
    SoftwareDevice(Pkey key, std::vector<std::uint8_t> pub)
        : key_(std::move(key)), pub_(std::move(pub)) {}

    std::string Name() const override { return "CLI darwin"; }
    std::vector<std::uint8_t> PublicKey() const override { return pub_; }

    // Signs the SHA-256 digest of `message` and returns the signature, or an empty vector on
    // failure. Each call makes its own digest context, so concurrent calls share only the key and
    // its constant public half.
    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> message) const override {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        if (md == nullptr) {
            return {};
        }
        // This size is an upper limit: a DER-encoded ECDSA signature varies in length, for P-256
        // up to 72 bytes. `len` receives the real length, and the vector is cut to it below.
        std::vector<std::uint8_t> sig(static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())));
        std::size_t len = sig.size();
        const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                        EVP_DigestSign(md, sig.data(), &len, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        if (!ok) {
            return {};
        }
        sig.resize(len);
        return sig;
    }

private:
    Pkey key_;  // EVP_PKEY is safe for concurrent signing once built
    std::vector<std::uint8_t> pub_;
};

}  // namespace

boost::system::result<std::string> UserConfigDir() {
#ifdef __APPLE__
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return make_error_code(Error::errNoConfigDir);
    }
    return std::string(home) + "/Library/Application Support";
#else
    // A relative value is passed over, not reported: with XDG_CONFIG_HOME "conf" and HOME
    // "/home/u" the result is "/home/u/.config".
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return make_error_code(Error::errNoConfigDir);
    }
    return std::string(home) + "/.config";
#endif
}

boost::system::result<std::string> clientDir() {
    auto dir = UserConfigDir();
    if (!dir) {
        return dir.error();
    }
    return *dir + "/vantu";
}

boost::system::result<void, DetailedError> createDeviceFile(const std::string& path) {
    const std::string dir = parentOf(path);
    if (auto made = makeDirs(dir); !made) {
        return made.error();
    }
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) {
        return detailed(make_error_code(Error::errDeviceKey));
    }
    auto der = encodeDeviceKey(key.get());
    if (!der) {
        return detailed(der.error());
    }

    std::string tmp;
    // The temporary file must be in the target's folder, because a hard link cannot cross file
    // systems.
    auto fd = detail::createTemp(dir, ".device-", tmp);
    if (!fd) {
        return fd.error();
    }
    if (auto written = detail::writeAndClose(*fd, tmp, *der, true); !written) {
        ::unlink(tmp.c_str());
        return written.error();
    }

    int rc = 0;
    // `link` fails with EEXIST when the target exists, whereas `rename` would replace it and lose
    // the key another process may already be using.
    do {
        rc = ::link(tmp.c_str(), path.c_str());
    } while (rc != 0 && errno == EINTR);
    // Saved at once because the `unlink` that follows may change `errno`. That `unlink` is right
    // after success too: the key stays reachable through `path`.
    const int err = rc != 0 ? errno : 0;
    ::unlink(tmp.c_str());
    // Another process linked its key first: use that one, never replace it.
    if (rc != 0 && err != EEXIST) {
        const error_code ec(err, boost::system::generic_category());
        return DetailedError{ec, "link " + tmp + " " + path + ": " + ec.message()};
    }
    return {};
}

boost::system::result<std::shared_ptr<proto::DeviceSigner>, DetailedError> OpenDevice(
    const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        auto dir = clientDir();
        if (!dir) {
            return detailed(dir.error());
        }
        file = *dir + "/device.key";
    }

    auto data = asiox::readSmallFile(file, maxDeviceFileSize);
    // Only a missing file leads to creation. Any other read error, such as denied permission, is
    // returned, so an existing identity is not replaced by a new one.
    if (!data && data.error().code == boost::system::errc::no_such_file_or_directory) {
        if (auto created = createDeviceFile(file); !created) {
            return created.error();
        }
        // Read back instead of using the key just generated: if another process linked its file
        // first, that key is the one on disk.
        data = asiox::readSmallFile(file, maxDeviceFileSize);
    }
    // Too large to be a key is reported as an invalid file, like any other wrong content, and not
    // as a read error.
    if (!data && data.error().code == asiox::Error::fileTooLarge) {
        return detailed(make_error_code(Error::ErrInvalidDeviceFile));
    }
    if (!data) {
        return data.error();
    }

    return deviceFromDER(*data);
}

boost::system::result<std::shared_ptr<proto::DeviceSigner>, DetailedError> deviceFromDER(
    std::string_view der) {
    Pkey key = parseDeviceKey(der);
    if (!key) {
        return detailed(make_error_code(Error::ErrInvalidDeviceFile));
    }
    unsigned char* spki = nullptr;
    // With `spki` null OpenSSL allocates the output, a DER SubjectPublicKeyInfo that names the
    // curve as well as the point. These bytes are what `PublicKey` returns.
    const int len = i2d_PUBKEY(key.get(), &spki);
    if (len <= 0 || spki == nullptr) {
        return detailed(make_error_code(Error::errDeviceKey));
    }
    std::vector<std::uint8_t> pub(spki, spki + len);
    OPENSSL_free(spki);
    return std::shared_ptr<proto::DeviceSigner>(
        std::make_shared<SoftwareDevice>(std::move(key), std::move(pub)));
}

}  // namespace vantu::clientcore
