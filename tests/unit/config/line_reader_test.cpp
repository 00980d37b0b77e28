/*
 * Checks that a line reader over a file descriptor splits its input at line feeds, and that
 * readDesktopKey takes an access key from the first line alone. Most tests put their bytes into a
 * pipe through Input, build a LineReader on the read end and inspect what comes back. The write
 * end is closed before reading starts, so the reader meets the end of input instead of blocking.
 * Successive calls share one reader, so what an earlier call consumed decides what the next one
 * returns.
 */
#include "config/line_reader.hpp"

#include "config/desktop_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <unistd.h>

namespace vantu::config {
namespace {

const std::string hexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Standard input stand-in: a pipe already holding `content`, its write end closed. Inputs stay
// below the pipe's capacity, so writing never blocks.
class Input {
public:
    explicit Input(const std::string& content) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_ = fds[0];
        EXPECT_EQ(::write(fds[1], content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fds[1]);
    }
    ~Input() { ::close(read_); }
    // A copy would hold the same descriptor number, and both destructors would close it.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return read_; }

private:
    int read_ = -1;
};

TEST(LineReader, SplitsLinesAndReportsTheEnd) {
    Input in("first\nsecond\r\n\nlast");
    LineReader reader(in.fd());
    // Only the line feed is stripped, so the carriage return stays in the text. "last" has no line
    // feed and therefore comes with AtEnd set; one more call gives an empty line at the end, not
    // an error.
    const std::pair<std::string, bool> want[] = {
        {"first", false}, {"second\r", false}, {"", false}, {"last", true}, {"", true}};
    for (const auto& [text, atEnd] : want) {
        auto line = reader.readLine();
        ASSERT_TRUE(line) << line.error().message();
        EXPECT_EQ(line->Text, text);
        EXPECT_EQ(line->AtEnd, atEnd);
    }
}

TEST(LineReader, LineMustFitTheBuffer) {
    // 8191 bytes plus the newline fill the buffer exactly; one more byte does not fit.
    Input in(std::string(8191, 'a') + "\n" + std::string(8192, 'b') + "\nnext\n");
    LineReader reader(in.fd());
    auto fits = reader.readLine();
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->Text.size(), 8191u);
    auto tooLong = reader.readLine();
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error(), Error::ErrLineTooLong);
    // The dropped bytes were a whole buffer; reading goes on after them.
    auto rest = reader.readLine();
    ASSERT_TRUE(rest);
    // The 8192 dropped bytes are exactly the b's. Their line feed is still unread, so it shows up
    // as an empty line before "next".
    EXPECT_EQ(rest->Text, "");
    EXPECT_EQ(reader.readLine().value().Text, "next");
}

TEST(LineReader, ReadErrorsAreTheSystemsOwn) {
    LineReader reader(-1);
    auto line = reader.readLine();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), std::errc::bad_file_descriptor);
}

TEST(ReadDesktopKey, ReadsOnlyTheFirstLine) {
    // LineReader leaves the carriage return in place, so readDesktopKey has to trim it along with
    // the blanks on both sides of the link.
    Input in("  vantu://vpn.example.com/" + hexKey + " \r\n{\"socks\":1}\n");
    LineReader reader(in.fd());
    auto key = readDesktopKey(reader);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Host, "vpn.example.com");
    // The configuration line stays for whoever reads next.
    EXPECT_EQ(reader.readLine().value().Text, "{\"socks\":1}");
}

TEST(ReadDesktopKey, Failures) {
    struct Case {
        const char* name;
        std::string input;
        // An empty code means the key must be accepted.
        error_code want;
    };
    // A key needs no line feed after it, but an empty first line fails even when a good key
    // follows on the second. In the over-long case 64 digits and 8200 blanks make 8264 bytes, more
    // than the 8192 that fit, and the reader's ErrLineTooLong surfaces as ErrInvalidAccessLink.
    const Case cases[] = {
        {"end of input without newline", hexKey, {}},
        {"empty input", "", Error::ErrInvalidKey},
        {"empty line", "\n" + hexKey + "\n", Error::ErrInvalidKey},
        {"white space only", " \t\r\n", Error::ErrInvalidKey},
        {"line longer than the buffer", hexKey + std::string(8200, ' ') + "\n",
         Error::ErrInvalidAccessLink},
        {"invalid host", "vantu://a..b/" + hexKey + "\n", Error::ErrInvalidKeyHost},
    };
    for (const auto& c : cases) {
        Input in(c.input);
        LineReader reader(in.fd());
        auto key = readDesktopKey(reader);
        if (c.want) {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error(), c.want) << c.name;
        } else {
            EXPECT_TRUE(key) << c.name << ": " << key.error().message();
        }
    }
}

TEST(ReadDesktopKey, ReadErrorIsAnInvalidAccessLink) {
    // Reading descriptor -1 gives bad_file_descriptor from readLine itself; readDesktopKey
    // replaces that system error with its own.
    LineReader reader(-1);
    auto key = readDesktopKey(reader);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), Error::ErrInvalidAccessLink);
}

}  // namespace
}  // namespace vantu::config
