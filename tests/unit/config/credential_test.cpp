#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vantu::config {
namespace {

const std::string hexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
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
            EXPECT_EQ(key.error(), c.want) << c.name;
        } else {
            EXPECT_TRUE(key) << c.name << ": " << key.error().message();
        }
    }
}

TEST_F(KeyFile, BothFlagsAreRefusedEvenForTheSameKey) {
    const std::string path = write("k", hexKey);
    for (const std::string& file : {path, (dir_ / "missing").string()}) {
        auto key = ReadClientKey(hexKey, file);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), Error::ErrChooseKeySource);
    }
}

TEST_F(KeyFile, FileErrorsAreTheSystemsOwn) {
    auto missing = ReadClientKey("", (dir_ / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    auto folder = ReadClientKey("", dir_.string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST_F(KeyFile, EmptyFileIsAnInvalidKey) {
    auto key = ReadClientKey("", write("k", " \n"));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), Error::ErrInvalidKey);
}

TEST(ReadClientKey, FlagValueIsUsedAsGiven) {
    EXPECT_TRUE(ReadClientKey(hexKey, ""));
    // The flag value is not trimmed, unlike a file.
    auto padded = ReadClientKey(hexKey + "\n", "");
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error(), Error::ErrInvalidKey);
    auto none = ReadClientKey("", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Error::ErrInvalidKey);
}

TEST(ReadCredential, ReturnsTheValueWithoutAFile) {
    EXPECT_EQ(readCredential(" x ", "", 1).value(), " x ");
}

}  // namespace
}  // namespace vantu::config
