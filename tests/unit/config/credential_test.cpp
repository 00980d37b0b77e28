/*
 * Checks how a client key is obtained from either a command-line value or a file, and which error
 * each bad input gives. The file tests share a fixture that makes a fresh directory, writes small
 * credential files into it and removes it afterwards. They cover trimming, the size limit,
 * conflicting sources and paths that are not regular files. The remaining tests use a value
 * without a file, where the text is taken exactly as given.
 */
#include "config/config.hpp"

#include <boost/system/generic_category.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace vantu::config {
namespace {

// 64 hex digits for the bytes 0 to 31, so the byte at index i has the value i.
const std::string hexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why it needs a writable string and why
        // the result is read from `pattern`.
        std::string pattern = ::testing::TempDir() + "config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw on a file system error, so a failed
        // cleanup does not turn into a test failure.
        std::filesystem::remove_all(dir_, ec);
    }

    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned. Binary mode keeps "\r\n" as written.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(KeyFile, KeyWithTrailingNewlineWorks) {
    auto key = ReadClientKey("", write("k", hexKey + "\n"));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_TRUE(key->Host.empty());
    EXPECT_EQ(key->PSK[31], 0x1f);
}

TEST_F(KeyFile, AccessLinkInFileWorks) {
    auto key = ReadClientKey("", write("k", "\r\n  vantu://vpn.example.com/" + hexKey + " \r\n"));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Host, "vpn.example.com");
}

TEST_F(KeyFile, SizeLimit) {
    struct Case {
        const char* name;
        std::string content;
        error_code want;
    };
    // The limit applies to the raw file, before trimming: 64 + 194 and 190 + 64 + 4 both make 258
    // bytes and pass, while 64 + 195 = 259 fails although its key is good.
    const Case cases[] = {
        {"258 bytes of key and white space", hexKey + std::string(194, ' '), {}},
        {"258 bytes, white space first", std::string(190, '\n') + hexKey + "\r\n\t\t", {}},
        {"259 bytes, mostly white space", hexKey + std::string(195, '\n'),
         Error::ErrCredentialTooLarge},
        {"4096 bytes", std::string(4096, 'a'), Error::ErrCredentialTooLarge},
    };
    for (const auto& c : cases) {
        auto key = ReadClientKey("", write("k", c.content));
        if (c.want) {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error().code, c.want) << c.name;
            EXPECT_EQ(key.error().message(), "credential file too large") << c.name;
        } else {
            EXPECT_TRUE(key) << c.name << ": " << key.error().message();
        }
    }
}

TEST_F(KeyFile, BothFlagsAreRefusedEvenForTheSameKey) {
    const std::string path = write("k", hexKey);
    // The missing file gives the same error as the real one, so the conflict is found before the
    // file is opened.
    for (const std::string& file : {path, (dir_ / "missing").string()}) {
        auto key = ReadClientKey(hexKey, file);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().code, Error::ErrChooseKeySource);
    }
}

// File errors keep the system's code and say what failed where; only a regular file is
// read, so a FIFO without a writer or a device fails at once instead of hanging or filling
// memory.
TEST_F(KeyFile, FileErrorsNameTheOperationAndThePath) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        error_code code;
        std::string text;
    };
    const std::string missing = (dir_ / "missing").string();
    const Case cases[] = {
        {missing, error_code(ENOENT, boost::system::generic_category()),
         "open " + missing + ": No such file or directory"},
        {dir_.string(), asiox::Error::notRegularFile,
         "open " + dir_.string() + ": not a regular file"},
        {fifo, asiox::Error::notRegularFile, "open " + fifo + ": not a regular file"},
        {"/dev/zero", asiox::Error::notRegularFile, "open /dev/zero: not a regular file"},
    };
    for (const auto& c : cases) {
        auto key = ReadClientKey("", c.path);
        ASSERT_FALSE(key) << c.path;
        EXPECT_EQ(key.error().code, c.code) << c.path;
        EXPECT_EQ(key.error().message(), c.text);
    }
}

TEST_F(KeyFile, EmptyFileIsAnInvalidKey) {
    // Trimming leaves nothing, and an empty text is reported as a bad key, not as a file error.
    auto key = ReadClientKey("", write("k", " \n"));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, Error::ErrInvalidKey);
}

TEST(ReadClientKey, FlagValueIsUsedAsGiven) {
    // An empty path means that no file was named.
    EXPECT_TRUE(ReadClientKey(hexKey, ""));
    // The flag value is not trimmed, unlike a file.
    auto padded = ReadClientKey(hexKey + "\n", "");
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error().code, Error::ErrInvalidKey);
    auto none = ReadClientKey("", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, Error::ErrInvalidKey);
}

TEST(ReadCredential, ReturnsTheValueWithoutAFile) {
    // The surrounding spaces come back, so a direct value is not trimmed here either.
    EXPECT_EQ(readCredential(" x ", "", 1).value(), " x ");
}

}  // namespace
}  // namespace vantu::config
