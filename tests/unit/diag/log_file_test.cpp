/*
 * Exercises LogFile against real files in a temporary folder: who may reach the file, when it
 * rotates to ".1", and what happens to events that are too large or cannot be written. Tests
 * either call open() first or let Write open the file on demand, then compare the bytes and modes
 * on disk. Sizes are derived from RotateSize and MaxEventSize, so the boundary cases follow those
 * constants if they change.
 */
#include "diag/log_file.hpp"

#include "diag/errors.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vantu::diag::Error;
using vantu::diag::LogFile;
using namespace vantu::diag::testing;

constexpr std::size_t MiB = 1024 * 1024;

// A line of exactly `n` bytes, newline included.
std::string line(std::size_t n, char fill = 'a') {
    // Needs n >= 1: with 0 the unsigned n - 1 wraps to a huge length and the string constructor
    // throws. line(1) is just the newline.
    std::string s(n - 1, fill);
    s.push_back('\n');
    return s;
}

void createFile(const std::string& path, const std::string& content, mode_t mode) {
    {
        // The inner scope closes the stream, so the content is on disk before the mode changes and
        // the caller looks at the file.
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    // An explicit chmod gives the exact mode whatever the process umask is. A failed ASSERT here
    // leaves this helper but not the calling test.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class LogFileTest : public ::testing::Test {
protected:
    // Declared before `path` and `rotated` because members are initialised in declaration order
    // and both are built from it.
    TempDir dir;
    std::string path = dir.file("client.log");
    std::string rotated = path + ".1";
};

TEST_F(LogFileTest, CreatesTheFileOwnerOnly) {
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    mode_t old = ::umask(0);  // even with nothing masked, the file is 0600
    LogFile f(path);
    auto ec = f.open();
    ::umask(old);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(fileMode(path), 0600u);
}

TEST_F(LogFileTest, RefusesFilesOthersCanReach) {
    // The modes add read, write or execute bits for group or others one way or another; 0601 shows
    // that a lone execute bit for others is already enough to be refused.
    for (mode_t mode : {0644, 0640, 0604, 0660, 0601}) {
        createFile(path, "old\n", mode);
        LogFile f(path);
        auto ec = f.open();
        EXPECT_EQ(ec, Error::ErrLogFilePermissions) << std::oct << mode;
        EXPECT_EQ(ec.message(),
                  "diagnostic log must be a regular file accessible only to its owner");
        auto written = f.Write("event\n");
        EXPECT_FALSE(written) << "a refused file must never be written";
        EXPECT_EQ(readFile(path), "old\n");
        std::filesystem::remove(path);
    }
}

TEST_F(LogFileTest, AppendsToAPrivateFileAndCountsWhatWasThere) {
    // RotateSize - 5 existing bytes plus 5 make exactly RotateSize, which stays in one file. The
    // next single byte passes it and moves the old content to ".1", leaving "\n" alone in the new
    // file.
    createFile(path, line(LogFile::RotateSize - 5), 0600);
    LogFile f(path);
    ASSERT_FALSE(f.open());
    // 5 bytes still fit, the sixth does not: the existing content counts towards the limit.
    ASSERT_TRUE(f.Write(line(5)));
    EXPECT_FALSE(exists(rotated));
    ASSERT_TRUE(f.Write(line(1)));
    EXPECT_TRUE(exists(rotated));
    EXPECT_EQ(readFile(path), "\n");
}

TEST_F(LogFileTest, RefusesNonRegularFilesWithoutBlocking) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    {
        // No reader: opening for writing would block; it must fail instead, with the log's
        // own message.
        LogFile f(path);
        EXPECT_EQ(f.open(), Error::ErrLogFilePermissions);
    }
    {
        // With a reader attached, a non-blocking open for writing would succeed on the FIFO, so
        // here the refusal has to come from checking the file type. O_NONBLOCK keeps this reader
        // from waiting for a writer.
        int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        LogFile f(path);
        EXPECT_EQ(f.open(), Error::ErrLogFilePermissions);
        ::close(reader);
    }
    LogFile d(dir.file(""));
    EXPECT_EQ(d.open(), Error::ErrLogFilePermissions) << "a folder";
    LogFile null("/dev/null");
    EXPECT_EQ(null.open(), Error::ErrLogFilePermissions) << "a device";
}

TEST_F(LogFileTest, RotatesWhenTheNextEventWouldPassTheLimit) {
    LogFile f(path);
    ASSERT_FALSE(f.open());
    const std::string first = line(MiB, '1');
    // Five lines of 1 MiB add up to exactly RotateSize, as the size check below confirms; reaching
    // the limit does not rotate, passing it does.
    for (int i = 0; i < 5; ++i) {
        auto n = f.Write(first);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, first.size());
    }
    // Exactly at the limit: still one file.
    EXPECT_FALSE(exists(rotated));
    EXPECT_EQ(std::filesystem::file_size(path), LogFile::RotateSize);

    ASSERT_TRUE(f.Write("x\n"));
    EXPECT_EQ(std::filesystem::file_size(rotated), LogFile::RotateSize);
    EXPECT_EQ(readFile(path), "x\n");
    EXPECT_EQ(fileMode(path), 0600u);

    // Fill the new file again; the second rotation replaces the first ".1".
    const std::string second = line(LogFile::RotateSize - 2, '2');
    // "x\n" already takes 2 bytes, so RotateSize - 2 more fills the file to the limit and "y\n"
    // triggers the second rotation.
    ASSERT_TRUE(f.Write(second));
    EXPECT_EQ(std::filesystem::file_size(path), LogFile::RotateSize);
    ASSERT_TRUE(f.Write("y\n"));
    EXPECT_EQ(readFile(rotated), "x\n" + second);
    EXPECT_EQ(readFile(path), "y\n");
    EXPECT_FALSE(exists(path + ".2"));
}

TEST_F(LogFileTest, NeverSplitsAnEvent) {
    LogFile f(path);
    const std::string filler = line(LogFile::RotateSize - 10);
    const std::string event = line(20, 'e');
    // Ten bytes are still free and the event has 20, so the whole event goes to the new file
    // rather than half to each.
    ASSERT_TRUE(f.Write(filler));
    ASSERT_TRUE(f.Write(event));
    EXPECT_EQ(readFile(rotated), filler);
    EXPECT_EQ(readFile(path), event);
}

TEST_F(LogFileTest, TakesAnEventOfExactlyTheLimitAndRejectsALargerOne) {
    LogFile f(path);
    ASSERT_TRUE(f.Write("before\n"));

    // The size check must come before rotation: a rejected event leaves the current file as it was
    // and creates no ".1".
    auto tooLarge = f.Write(std::string(LogFile::MaxEventSize + 1, 'z'));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error(), Error::ErrEventTooLarge);
    EXPECT_EQ(tooLarge.error().message(), "diagnostic event too large");
    EXPECT_EQ(readFile(path), "before\n");
    EXPECT_FALSE(exists(rotated));

    const std::string largest = line(LogFile::MaxEventSize);
    // Together with the 7 bytes of "before\n" this event passes RotateSize, so the old content
    // rotates out and the event starts the new file.
    ASSERT_TRUE(f.Write(largest));
    EXPECT_EQ(readFile(rotated), "before\n");
    EXPECT_EQ(std::filesystem::file_size(path), LogFile::MaxEventSize);
}

TEST_F(LogFileTest, TooLargeEventDoesNotCreateTheFile) {
    LogFile f(path);
    EXPECT_EQ(f.Write(std::string(LogFile::MaxEventSize + 1, 'z')).error(),
              Error::ErrEventTooLarge);
    EXPECT_FALSE(exists(path));
}

TEST_F(LogFileTest, FailedRotationDropsTheEventAndTheNextWriteTriesAgain) {
    LogFile f(path);
    const std::string filler = line(LogFile::RotateSize);
    ASSERT_TRUE(f.Write(filler));
    // A non-empty folder in the way of ".1" makes the rename fail.
    std::filesystem::create_directory(rotated);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file and leaves the folder non-empty.
    std::ofstream(rotated + "/keep") << "x";

    // The file is already full, so this write needs a rotation. When the rename fails, the event
    // is lost rather than appended past the limit.
    EXPECT_FALSE(f.Write("lost\n"));
    EXPECT_EQ(readFile(path), filler);

    std::filesystem::remove_all(rotated);
    ASSERT_TRUE(f.Write("kept\n"));
    EXPECT_EQ(readFile(rotated), filler);
    EXPECT_EQ(readFile(path), "kept\n");
}

TEST_F(LogFileTest, CloseThenWriteReopens) {
    LogFile f(path);
    ASSERT_TRUE(f.Write("one\n"));
    EXPECT_FALSE(f.Close());
    EXPECT_FALSE(f.Close()) << "closing twice is harmless";
    // Close is not final: the next Write opens the path again and appends, so "one" survives.
    ASSERT_TRUE(f.Write("two\n"));
    EXPECT_EQ(readFile(path), "one\ntwo\n");
}

TEST_F(LogFileTest, ReopenFailsOnceOthersCanRead) {
    LogFile f(path);
    ASSERT_TRUE(f.Write("one\n"));
    ASSERT_FALSE(f.Close());
    // Loosens the mode while the file is closed, so the permission check has to run again on
    // reopening, not just on first use.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto written = f.Write("two\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), Error::ErrLogFilePermissions);
    EXPECT_EQ(readFile(path), "one\n");
}

}  // namespace
