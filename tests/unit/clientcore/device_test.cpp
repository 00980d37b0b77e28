/*
 * Checks how the device key is created, stored, loaded and refused. Each test works in its own
 * temporary folder: it opens a path, then looks at the file itself for its bytes, its permissions
 * and any temporary file left beside it. Damaged inputs are made by encoding a fresh key with
 * OpenSSL and changing a few bytes, so that a single property is wrong in each.
 */
#include "clientcore/device.hpp"

#include "asiox/errors.hpp"
#include "clientcore/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace vantu::clientcore {
namespace {

namespace fs = std::filesystem;

class DeviceStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a buffer that can be
        // changed. root is set only after it succeeded, so that TearDown does not delete a folder
        // the test did not make.
        std::string tmpl = (fs::temp_directory_path() / "vantu-device-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write(const fs::path& p, const std::string& data) const {
        std::ofstream(p, std::ios::binary) << data;
    }
    // No temporary file may be left in the folder, whatever happened.
    void expectNoLeftovers(const fs::path& dir) const {
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".device-")) << entry.path();
        }
    }

    fs::path root;
};

// Each call generates a new key, so two calls never serve as the same identity. "type-specific"
// selects the SEC1 form for an EC private key.
std::string encodeKey(const char* curve, const char* format) {
    EVP_PKEY* key = EVP_EC_gen(curve);
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, format, "type-specific", nullptr);
    // With a null pointer here the encoder allocates the buffer itself, and the caller has to
    // release it with OPENSSL_free. The bytes are copied with their length, because DER may
    // contain zeros.
    unsigned char* out = nullptr;
    std::size_t len = 0;
    OSSL_ENCODER_to_data(ectx, &out, &len);
    std::string data(reinterpret_cast<char*>(out), len);
    OPENSSL_free(out);
    OSSL_ENCODER_CTX_free(ectx);
    EVP_PKEY_free(key);
    return data;
}

mode_t permissions(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the set-uid, set-gid and sticky bits as well, so a stray one also breaks the
    // comparison with 0600 or 0700.
    return st.st_mode & 07777;
}

TEST_F(DeviceStore, FirstOpenCreatesOwnerOnlyKeyThatLaterOpensReuse) {
    const fs::path dir = root / "a" / "vantu";
    const fs::path file = dir / "device.key";
    auto first = OpenDevice(file.string());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(permissions(file), 0600);
    EXPECT_EQ(permissions(dir), 0700);
    // Both folders were missing, so the outer one has to be created for the owner only too.
    EXPECT_EQ(permissions(root / "a"), 0700);
    expectNoLeftovers(dir);

    auto second = OpenDevice(file.string());
    ASSERT_TRUE(second) << second.error().text;
    // A newly generated key would differ, so equal public keys prove that the second open read the
    // file.
    EXPECT_EQ((*first)->PublicKey(), (*second)->PublicKey());
    EXPECT_EQ((*first)->Name(), "CLI darwin");
}

TEST_F(DeviceStore, FileIsRawSec1DerOfAP256Key) {
    const fs::path file = root / "device.key";
    ASSERT_TRUE(OpenDevice(file.string()));
    const std::string der = read(file);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // a DER SEQUENCE, not PEM text
    // The named curve prime256v1 (1.2.840.10045.3.1.7) is part of the encoding.
    const std::string p256Oid = "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";
    EXPECT_NE(der.find(p256Oid), std::string::npos);
}

TEST_F(DeviceStore, SignatureVerifiesUnderThePublishedKey) {
    auto device = OpenDevice((root / "device.key").string());
    ASSERT_TRUE(device);
    const std::vector<std::uint8_t> pub = (*device)->PublicKey();
    const std::vector<std::uint8_t> msg = {'p', 'r', 'o', 'o', 'f'};
    const std::vector<std::uint8_t> sig = (*device)->Sign(msg);
    ASSERT_FALSE(sig.empty());
    // A DER signature over P-256 needs at most 72 bytes: 2 for the outer header and twice 35 for
    // the two numbers.
    EXPECT_LE(sig.size(), 80u);

    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a copy and not
    // the start of the vector.
    const unsigned char* p = pub.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size()));
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    // This call hashes the message itself, so it succeeds only if Sign took the plain message and
    // applied SHA-256 exactly once.
    EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
}

// A key whose private half was damaged (or whose public half is another key's) would sign
// with one key and present the other, so the service would refuse every signature.
std::string withPrivateBitFlipped(std::string der) {
    // The headers before the key take 7 bytes (2 for the sequence, 3 for the version, 2 for the
    // octet string), so index 9 is the third byte of the private key. The file still parses, and
    // only comparing the two halves reveals the damage.
    der[9] = static_cast<char>(der[9] ^ 0x20);  // inside the 32-byte private key, after its header
    return der;
}

std::string withPublicKeyOf(const std::string& der, const std::string& other) {
    constexpr std::size_t publicPoint = 65;  // the uncompressed point that ends a P-256 key
    return der.substr(0, der.size() - publicPoint) + other.substr(other.size() - publicPoint);
}

TEST_F(DeviceStore, DamagedOrForeignFilesAreRefusedAndLeftAsTheyAre) {
    const std::string p256 = encodeKey("P-256", "DER");
    // The two helpers above change bytes at fixed places, so the layout they count on is confirmed
    // first.
    ASSERT_EQ(p256.size(), 121u);
    ASSERT_EQ(p256.substr(5, 2), std::string("\x04\x20", 2)) << "the private key's header";
    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"garbage", "not a key"},
        {"P-384", encodeKey("P-384", "DER")},
        {"PEM", encodeKey("P-256", "PEM")},
        {"trailing byte", p256 + "x"},
        {"truncated", p256.substr(0, p256.size() - 1)},
        {"private key damaged", withPrivateBitFlipped(p256)},
        {"public key of another key", withPublicKeyOf(p256, encodeKey("P-256", "DER"))},
    };
    for (const auto& c : cases) {
        const fs::path file = root / "device.key";
        write(file, c.contents);
        auto device = OpenDevice(file.string());
        ASSERT_FALSE(device) << c.name;
        EXPECT_EQ(device.error().code, Error::ErrInvalidDeviceFile) << c.name;
        EXPECT_EQ(device.error().text, "invalid device identity file") << c.name;
        // A refused file must keep its bytes: replacing it with a new key would silently change
        // the identity of the device.
        EXPECT_EQ(read(file), c.contents) << c.name;
        expectNoLeftovers(root);
    }
    // The unchanged key opens, which shows that the cases above failed because of their changes
    // and not because the key came from elsewhere.
    write(root / "device.key", p256);
    EXPECT_TRUE(OpenDevice((root / "device.key").string())) << "a foreign valid P-256 key opens";
}

// Only a regular file of a key's size is read: a device or a FIFO fails at once with the
// operation and the path, and a huge file is no device identity (and stays as it is).
TEST_F(DeviceStore, FilesThatCannotHoldAKeyFailClearlyWithoutReadingThemWhole) {
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    const fs::path fifo = root / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string text;
    } devices[] = {
        {"/dev/zero", "open /dev/zero: not a regular file"},
        {fifo.string(), "open " + fifo.string() + ": not a regular file"},
        {root.string(), "open " + root.string() + ": not a regular file"},
    };
    for (const auto& c : devices) {
        auto device = OpenDevice(c.path);
        ASSERT_FALSE(device) << c.path;
        EXPECT_EQ(device.error().code, asiox::Error::notRegularFile) << c.path;
        EXPECT_EQ(device.error().text, c.text);
    }
    const fs::path huge = root / "huge.key";
    // This is 2 MiB in a regular file, so it passes the file type check and has to fail as an
    // invalid identity instead.
    write(huge, std::string(2 << 20, 'k'));
    auto device = OpenDevice(huge.string());
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code, Error::ErrInvalidDeviceFile);
    EXPECT_EQ(fs::file_size(huge), 2u << 20);
}

TEST_F(DeviceStore, CreatingNeverReplacesAKeyThatIsAlreadyThere) {
    const fs::path file = root / "device.key";
    ASSERT_TRUE(OpenDevice(file.string()));
    const std::string before = read(file);
    // Calling the creation step directly imitates two first runs at once: the other one has
    // already stored its key. That counts as success, and the stored key stays.
    auto again = createDeviceFile(file.string());
    EXPECT_TRUE(again) << again.error().text;
    EXPECT_EQ(read(file), before);
    expectNoLeftovers(root);
}

TEST_F(DeviceStore, UnwritableFolderFailsWithoutLeftovers) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root ignores folder permissions";
    }
    const fs::path dir = root / "locked";
    fs::create_directory(dir);
    // The folder can still be searched but takes no new entries, so opening gets as far as
    // creating the temporary file, whose name then appears in the error.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto device = OpenDevice((dir / "device.key").string());
    // Restored before the first ASSERT, since a failing one returns at once and would leave the
    // folder locked.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(device);
    EXPECT_NE(device.error().text.find(".device-"), std::string::npos) << device.error().text;
    expectNoLeftovers(dir);
}

TEST_F(DeviceStore, DefaultLocationIsInTheUserConfigurationFolder) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer is only compared with null, to tell an unset variable from an empty one.
    const std::string saved = oldXdg != nullptr ? oldXdg : "";
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    auto device = OpenDevice("");
    // The variable belongs to the whole process, so it is put back before any check can end the
    // test early.
    if (oldXdg != nullptr) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ASSERT_TRUE(device) << device.error().text;
    EXPECT_TRUE(fs::exists(root / "config" / "vantu" / "device.key"));
}

}  // namespace
}  // namespace vantu::clientcore
