/*
 * Pins ID to known results, then compares its results with one another: equal inputs must agree,
 * and one flipped bit in a key or session byte must change the text. The revision check for
 * Build() asks git about the source folder and expects the same text. It skips when a version was
 * set or git gives no answer, since there is then nothing to compare with.
 */
#include "diag/diag.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using vantu::diag::ID;

std::array<std::uint8_t, 32> testKey() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<std::uint8_t>(i);
    }
    return k;
}

std::array<std::uint8_t, 16> testSession() {
    std::array<std::uint8_t, 16> s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::uint8_t>(i);
    }
    return s;
}

TEST(PairID, MatchesAnIndependentHmacOfTheLabelAndSession) {
    // HMAC-SHA256(key 00..1f, "vantu-pairid-v1\0" || 00..0f), first 8 bytes.
    EXPECT_EQ(ID(testKey(), testSession()), "15d72e8a3dd1bbd7");
    EXPECT_EQ(ID({}, testSession()), "c066ccaedf7e5fc9");
}

TEST(PairID, StableForTheSameInputs) {
    EXPECT_EQ(ID(testKey(), testSession()), ID(testKey(), testSession()));
}

TEST(PairID, ChangesWithAnyBitOfKeyOrSession) {
    const std::string base = ID(testKey(), testSession());
    for (std::size_t i = 0; i < 32; ++i) {
        auto key = testKey();
        // Works on a fresh copy per round, so just one bit differs from the base: byte 5 goes from
        // 0x05 to 0x04.
        key[i] ^= 0x01;
        EXPECT_NE(ID(key, testSession()), base) << "key byte " << i;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        auto session = testSession();
        // The top bit this time, so byte 5 goes from 0x05 to 0x85.
        session[i] ^= 0x80;
        EXPECT_NE(ID(testKey(), session), base) << "session byte " << i;
    }
}

TEST(PairID, IsSixteenLowerCaseHexDigits) {
    const std::string id = ID(testKey(), testSession());
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
}

TEST(Build, IsNeverEmpty) {
    EXPECT_FALSE(vantu::diag::Build().empty());
}

// Without a set version the build id is the revision the sources were built at, read at
// build time: after a commit, an incremental build stamps the new revision, not the one
// the build folder was configured at.
TEST(Build, IsTheRevisionOfTheLastBuild) {
    if (!std::string(VANTU_TEST_BUILD_VERSION).empty()) {
        GTEST_SKIP() << "a build version is set";
    }
    const std::string command =
        "git -C '" + std::string(VANTU_TEST_SOURCE_DIR) + "' rev-parse HEAD 2>/dev/null";
    std::FILE* git = ::popen(command.c_str(), "r");
    ASSERT_NE(git, nullptr);
    // Room for a hash of 40 or 64 digits with its line end and terminator.
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, git) != nullptr;
    ::pclose(git);
    if (!got) {
        GTEST_SKIP() << "the sources are not a git checkout";
    }
    std::string head(line);
    // fgets keeps the line end, which Build() does not have.
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) {
        head.pop_back();
    }
    EXPECT_EQ(vantu::diag::Build(), head) << "rebuild after a commit before running the tests";
}

}  // namespace
