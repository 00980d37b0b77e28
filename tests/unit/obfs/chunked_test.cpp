/*
 * Checks the chunked transfer framing in two layers: the decoder alone, on byte spans, and then a
 * connection that frames writes and unframes reads over an in-memory stream. The decoder tests
 * feed wire text in pieces and carry the unconsumed tail into the next call. The connection tests
 * script the raw stream first (input, end of input, read size, failing operation), hand it to the
 * connection, and then look at what was written through a plain pointer kept from before the
 * hand-over. That pointer is good only while the connection lives, as the connection owns the
 * stream. Tests that look at the stream after a close wait for it to settle first.
 */
#include "asiox/buffered_reader.hpp"
#include "asiox/errors.hpp"
#include "obfs/chunked_conn.hpp"
#include "obfs/chunked_decoder.hpp"
#include "obfs/errors.hpp"
#include "support/run_coro.hpp"
#include "test_util.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vantu::obfs {
namespace {

using test::Bytes;
using test::bytes;
using test::str;
using testing::MemoryStream;

// One row of the decoder table. `ok` says whether the decoder gets through `wire` without an
// error, and `payload` is the chunk data with all framing taken out.
struct DecodeCase {
    const char* name;
    std::string wire;
    bool ok;
    std::string payload;
};

// Decodes `wire` handing the decoder at most `step` bytes at a time.
bool decodeInSteps(const std::string& wire, std::size_t step, std::string& payload, bool& done) {
    // A false return means the decoder reported an error. Input that merely stops short returns
    // true with `done` false, so a caller has to check both.
    ChunkedDecoder d;
    const Bytes in = bytes(wire);
    std::size_t avail = 0;
    std::size_t pos = 0;
    for (int round = 0; round < 100000; ++round) {
        // The window grows by `step` bytes a round, while its start moves only by what was
        // consumed. With step 3, "5\r\nhello" is first shown as "5\r\n"; whatever the decoder
        // leaves is shown again with three more bytes behind it.
        avail = std::min(in.size(), avail + step);
        const auto r = d.decode(std::span(in).subspan(pos, avail - pos), 7);
        if (r.ec) {
            return false;
        }
        // `dataOffset` counts from the start of the span just decoded, so `pos` is added to find
        // the data in `wire`. This must come before `pos` moves on.
        payload.append(wire, pos + r.dataOffset, r.dataLen);
        pos += r.consumed;
        // A round that consumes nothing is normal while more input can still be shown. Once all of
        // it is in view, no progress means no later round could differ, so the loop ends there.
        if (d.done() || (avail == in.size() && r.consumed == 0)) {
            break;
        }
    }
    done = d.done();
    return true;
}

TEST(ChunkedDecoder, AcceptsAndRefusesFramings) {
    // The digit limit is on the count, not the value: sixteen digits are accepted and seventeen
    // refused, although both rows spell the number 3. The two rows with 5000 filler characters go
    // past the decoder's limits on extension and trailer length.
    const DecodeCase cases[] = {
        {"empty body", "0\r\n\r\n", true, ""},
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, "abcde"},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
        {"extension", "5;name=value\r\nhello\r\n0;x\r\n\r\n", true, "hello"},
        {"space before line end", "5 \t\r\nhello\r\n0\r\n\r\n", true, "hello"},
        {"trailer fields", "2\r\nhi\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", true, "hi"},
        {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", true, "abc"},
        {"no size", "\r\nhello\r\n", false, ""},
        {"leading space", " 5\r\nhello\r\n", false, ""},
        {"not hexadecimal", "5g\r\nhello\r\n", false, ""},
        {"seventeen digits", "00000000000000003\r\nabc\r\n", false, ""},
        {"bare LF after size", "5\nhello\r\n", false, ""},
        {"CR without LF", "5\rhello\r\n", false, ""},
        {"data longer than size", "5\r\nhelloX\r\n0\r\n\r\n", false, "hello"},
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", false, "hello"},
        {"bare LF in trailer", "0\r\nX: 1\n\r\n", false, ""},
        {"LF inside extension", "5;a\nb\r\nhello\r\n", false, ""},
        {"bad final line", "0\r\n\rX", false, ""},
        {"extension too long", "5;" + std::string(5000, 'x') + "\r\nhello\r\n", false, ""},
        {"trailer too long", "0\r\nX: " + std::string(5000, 'y') + "\r\n\r\n", false, ""},
    };
    for (const auto& c : cases) {
        // Step 1 puts a call boundary after every byte, step 3 cuts at shifting places such as
        // between CR and LF, and the full size shows the whole wire at once. The verdict has to be
        // the same for all three.
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, c.wire.size()}) {
            std::string payload;
            bool done = false;
            const bool ok = decodeInSteps(c.wire, step, payload, done);
            EXPECT_EQ(ok, c.ok) << c.name << " step " << step;
            if (c.ok) {
                EXPECT_TRUE(done) << c.name;
                EXPECT_EQ(payload, c.payload) << c.name << " step " << step;
            }
        }
    }
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBodyAndStaysFailed) {
    ChunkedDecoder d;
    const Bytes in = bytes("1\r\na\r\n0\r\n\r\nextra");
    // The first call stops right after the data byte, having consumed the four bytes "1\r\na". The
    // CR LF that closes the chunk is left for the next call, which is why 7 bytes are expected
    // there.
    auto r = d.decode(in, 100);
    EXPECT_EQ(r.dataLen, 1u);
    r = d.decode(std::span(in).subspan(r.consumed), 100);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(r.consumed, 7u);  // "\r\n0\r\n\r\n", not "extra"

    ChunkedDecoder bad;
    const Bytes junk = bytes("z");
    EXPECT_EQ(bad.decode(junk, 10).ec, Error::errMalformedChunk);
    const Bytes good = bytes("0\r\n\r\n");
    // This body is valid by itself. It is still refused because the decoder keeps its first error
    // and does not start over on new input.
    EXPECT_EQ(bad.decode(good, 10).ec, Error::errMalformedChunk);
}

TEST(ChunkedDecoder, LetsTheCallerReadChunkDataDirectly) {
    ChunkedDecoder d;
    // Hexadecimal 2710 is 2*4096 + 7*256 + 1*16 = 10000.
    const Bytes head = bytes("2710\r\n");
    const auto r = d.decode(head, 0);
    EXPECT_EQ(r.consumed, head.size());
    EXPECT_EQ(d.dataLeft(), 10000u);
    // The decoder never sees these bytes: skipData() only tells it that the caller took them by
    // itself. Taking 9999 and then 1 shows that the count goes down exactly, and at 0 the decoder
    // expects the CR LF after the data.
    d.skipData(9999);
    EXPECT_EQ(d.dataLeft(), 1u);
    d.skipData(1);
    EXPECT_EQ(d.dataLeft(), 0u);
    const Bytes rest = bytes("\r\n0\r\n\r\n");
    EXPECT_FALSE(d.decode(rest, 10).ec);
    EXPECT_TRUE(d.done());
}

// The reader refers to the stream object, not to the pointer, so moving `raw` into the connection
// afterwards leaves that reference good. The connection then holds both the stream and the reader
// on it.
std::unique_ptr<ChunkedConn> makeConn(std::unique_ptr<MemoryStream> raw) {
    asiox::BufferedReader reader(*raw);
    return std::make_unique<ChunkedConn>(std::move(raw), std::move(reader));
}

asio::awaitable<void> eachWriteIsOneChunk() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    // Taken before the move below, which leaves `owned` empty.
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));

    const std::string big(300, 'x');
    auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(big), asiox::use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 300u);
    // Three pieces of one gathered write still make one chunk in one raw write.
    const std::string a = "ab", b = "c", c = "defg";
    const auto pieces = asiox::ConstBuffers::of(asio::buffer(a), asio::buffer(b), asio::buffer(c));
    auto [ec2, n2] = co_await asiox::writeAll(*conn, pieces);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 7u);
    // A write of more pieces than one gathered write can carry is joined, still one chunk.
    const std::string p = "p";
    const auto many =
        asiox::ConstBuffers::of(asio::buffer(p), asio::buffer(p), asio::buffer(p), asio::buffer(p),
                                asio::buffer(p), asio::buffer(p), asio::buffer(p), asio::buffer(p));
    auto [ec3, n3] = co_await asiox::writeAll(*conn, many);
    EXPECT_FALSE(ec3);
    EXPECT_EQ(n3, 8u);
    // Nothing to write puts nothing on the wire.
    auto [ec4, n4] = co_await conn->async_write_some(asio::const_buffer(), asiox::use_nothrow);
    EXPECT_FALSE(ec4);
    EXPECT_EQ(n4, 0u);

    EXPECT_FALSE(conn->close());
    // close() is not awaited, so the stream is given time to finish the marker and the closing
    // before either is checked.
    co_await test::settle(*raw);
    const auto& w = raw->writes();
    EXPECT_EQ(w.size(), 4u);
    // EXPECT_EQ does not stop the test, and the ASSERT forms use a plain return, which a coroutine
    // does not allow. The guard keeps w[3] from being read when there are fewer writes.
    if (w.size() == 4) {
        // 300 is 0x12c: 1*256 + 2*16 + 12. The size line is hexadecimal, in lower case and without
        // leading zeros.
        EXPECT_EQ(str(w[0]), "12c\r\n" + big + "\r\n");
        EXPECT_EQ(str(w[1]), "7\r\nabcdefg\r\n");
        EXPECT_EQ(str(w[2]), "8\r\npppppppp\r\n");
        EXPECT_EQ(str(w[3]), "0\r\n\r\n");
    }
    EXPECT_TRUE(raw->closed());
    // After close every call fails at once.
    auto [ec5, n5] = co_await conn->async_write_some(asio::buffer(p), asiox::use_nothrow);
    EXPECT_EQ(ec5, asiox::Error::closed);
    EXPECT_EQ(n5, 0u);
}

TEST(ChunkedConn, WritesOneChunkPerWriteAndTheMarkerOnClose) {
    testing::runCoro(eachWriteIsOneChunk);
}

// A write of nothing sends nothing, whichever way it comes: an empty chunk would be the
// last-chunk marker and end the body.
asio::awaitable<void> nothingSendsNothing() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));
    auto [ec0, n0] = co_await asiox::writeAll(*conn, asiox::ConstBuffers::of(asio::const_buffer()));
    EXPECT_FALSE(ec0);
    EXPECT_EQ(n0, 0u);
    auto [ec1, n1] = co_await conn->writeSome(asiox::ConstBuffers::of(asio::const_buffer()));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, 0u);
    // The connection is still open here, so the marker sent by close() cannot be among the writes.
    EXPECT_TRUE(raw->writes().empty()) << "writes of nothing put nothing on the wire";
}

TEST(ChunkedConn, AWriteOfNothingSendsNothing) {
    testing::runCoro(nothingSendsNothing);
}

// The units of one gathered write become one chunk each, all in one write to the raw
// connection; an empty unit sends nothing.
asio::awaitable<void> unitsBecomeChunksOfOneWrite() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));
    const std::string a = "first";
    const std::string b(300, 'b');
    const std::vector<asio::const_buffer> units = {asio::buffer(a), asio::const_buffer(),
                                                   asio::buffer(b)};
    auto [ec, whole] = co_await conn->writeUnits(units);
    EXPECT_FALSE(ec);
    // The result counts units, not bytes, and the empty unit counts as done: three units here,
    // although only two chunks are sent.
    EXPECT_EQ(whole, 3u);
    const std::vector<asio::const_buffer> onlyEmpty = {asio::const_buffer()};
    auto [ec2, whole2] = co_await conn->writeUnits(onlyEmpty);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(whole2, 1u);
    // Still one after the second call, since a list with only an empty unit causes no raw write.
    EXPECT_EQ(raw->writes().size(), 1u) << "one write for all units";
    EXPECT_EQ(str(raw->written()), "5\r\nfirst\r\n12c\r\n" + b + "\r\n");
}

TEST(ChunkedConn, UnitsOfOneWriteAreOneChunkEachInOneWrite) {
    testing::runCoro(unitsBecomeChunksOfOneWrite);
}

asio::awaitable<void> closeWithNothingWritten() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));
    EXPECT_FALSE(conn->close());
    // A second close reports no error and must not send a second marker; the exact comparison
    // below would show one.
    EXPECT_FALSE(conn->close());
    co_await test::settle(*raw);
    EXPECT_EQ(str(raw->written()), "0\r\n\r\n");
    EXPECT_TRUE(raw->closed());
}

TEST(ChunkedConn, CloseWithNothingWrittenStillSendsTheMarker) {
    testing::runCoro(closeWithNothingWritten);
}

// Reads `wire` through a connection until the first error and checks the payload and that error.
// The strings are taken by value so that the coroutine has its own copies across suspensions.
// `maxRead` limits how much one read of the raw stream returns; by default there is no such limit.
asio::awaitable<void> readsTheBody(std::string wire, std::size_t bufSize, std::string expect,
                                   error_code endError, std::size_t maxRead = SIZE_MAX) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    owned->maxRead = maxRead;
    owned->feed(wire);
    owned->feedEOF();
    auto conn = makeConn(std::move(owned));
    // A read into no room moves nothing, at once, and leaves the body as it was.
    auto [none, zero] = co_await conn->readSome(asio::mutable_buffer());
    EXPECT_FALSE(none);
    EXPECT_EQ(zero, 0u);
    std::string got;
    std::vector<char> buf(bufSize);
    error_code ec;
    for (int i = 0; i < 100000 && !ec; ++i) {
        auto [e, n] = co_await conn->async_read_some(asio::buffer(buf), asiox::use_nothrow);
        // Appended before the error is looked at, so bytes delivered together with an error still
        // count.
        got.append(buf.data(), n);
        ec = e;
    }
    EXPECT_EQ(got, expect);
    EXPECT_EQ(ec, endError);
    // The end is sticky.
    auto [again, n] = co_await conn->async_read_some(asio::buffer(buf), asiox::use_nothrow);
    EXPECT_EQ(again, endError);
    EXPECT_EQ(n, 0u);
}

TEST(ChunkedConn, ReadsTheChunkedBody) {
    const std::string large(20000, 'L');
    char sizeLine[16];
    // 20000 gives the size line "4e20": 4*4096 + 14*256 + 2*16.
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", large.size());
    const std::string largeWire = "3\r\nabc\r\n" + std::string(sizeLine) + large + "\r\n0\r\n\r\n";
    struct Case {
        std::string wire;
        std::size_t bufSize;
        std::string expect;
        error_code end;
    };
    // A clean eof needs the last-chunk marker. If the raw input ends earlier, the result is
    // unexpectedEOF, whether that is inside a chunk, between chunks or before the first byte. In
    // the "zz" rows the good chunk is still delivered before the error.
    const Case cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 64, "hello world", asio::error::eof},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 1, "hello world", asio::error::eof},
        {largeWire, 65536, "abc" + large, asio::error::eof},
        {largeWire, 5000, "abc" + large, asio::error::eof},
        {"5\r\nhello\r\n", 64, "hello", asiox::Error::unexpectedEOF},
        {"5\r\nhel", 64, "hel", asiox::Error::unexpectedEOF},
        {"5\r\nhello\r\nzz\r\n", 64, "hello", Error::errMalformedChunk},
        {"5\r\nhello\r\nzz\r\n", 65536, "hello", Error::errMalformedChunk},
        {"", 64, "", asiox::Error::unexpectedEOF},
    };
    for (const auto& c : cases) {
        testing::runCoro([&c] { return readsTheBody(c.wire, c.bufSize, c.expect, c.end); });
    }
}

// A large read takes several chunks from one read of the connection and takes the framing
// out in the caller's buffer; the framing may be cut anywhere between reads, and what follows
// the end of the body is never handed out.
TEST(ChunkedConn, ReadsManyChunksAtOnceHoweverTheInputIsCut) {
    // The body as chunks of `sizes`, one size line with an extension, a trailer, and bytes
    // after the end of the body.
    const auto body = [](std::initializer_list<std::size_t> sizes, std::string& payload) {
        std::string wire;
        for (const std::size_t n : sizes) {
            std::string data(n, '\0');
            for (std::size_t i = 0; i < n; ++i) {
                // The chunk size shifts the letters, so chunks of different sizes mostly start
                // differently: size 1 gives "b" and size 16 starts with "q". Swapped or misplaced
                // data therefore shows up in the comparison.
                data[i] = static_cast<char>('a' + (i * 7 + n) % 26);
            }
            char sizeLine[32];
            // The chunk of 300 gets the line "12C;ext=1", which covers upper-case digits and an
            // extension in the same body.
            std::snprintf(sizeLine, sizeof sizeLine, n == 300 ? "%zX;ext=1\r\n" : "%zx\r\n", n);
            wire += sizeLine + data + "\r\n";
            payload += data;
        }
        return wire + "0\r\nTrailer: x\r\n\r\nafter the body";
    };
    // Reads of 1 to 40 bytes cut every size line, CR LF and trailer at every place; reads
    // around the buffer sizes cut chunk data.
    std::string smallPayload;
    const std::string small = body({1, 16, 300, 2, 40}, smallPayload);
    std::string largePayload;
    const std::string large = body({1, 16, 300, 5000, 2, 4500}, largePayload);
    struct Case {
        const std::string* wire;
        const std::string* payload;
        std::size_t maxRead;
    };
    std::vector<Case> cases;
    for (std::size_t c = 1; c <= 40; ++c) {
        cases.push_back({&small, &smallPayload, c});
    }
    // The chunks of 5000 and 4500 are larger than the 4096-byte buffer, so each needs several
    // reads there. A raw read of 65536 can take the whole wire at once, including the bytes after
    // the body.
    for (const std::size_t c : {4095, 4096, 5003, 9000, 65536}) {
        cases.push_back({&large, &largePayload, c});
    }
    for (const std::size_t bufSize : {std::size_t{4096}, std::size_t{65536}}) {
        for (const auto& c : cases) {
            // The leading :: is needed because plain `testing` means vantu::testing inside this
            // namespace.
            SCOPED_TRACE(::testing::Message() << "buffer " << bufSize << " reads of " << c.maxRead);
            testing::runCoro([&] {
                return readsTheBody(*c.wire, bufSize, *c.payload, asio::error::eof, c.maxRead);
            });
        }
    }
}

// Writes, reads and closes, with the raw connection failing at operation `failAt`.
asio::awaitable<void> failingConversation(int failAt, bool* completed) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    raw->failAt = failAt;
    // The body arrives in two parts, with a chunk boundary between them.
    raw->feed("5\r\nhello\r\n");
    raw->feed("3\r\nabc\r\n0\r\n\r\n");
    raw->feedEOF();
    auto conn = makeConn(std::move(owned));
    *completed = false;
    const std::string out = "request";
    std::array<char, 3> buf{};
    std::string got;
    // The payload is 8 bytes and the buffer holds 3, so the body takes several rounds. Each round
    // writes before it reads, which lets `failAt` land on either kind of operation.
    for (int step = 0; step < 10; ++step) {
        auto [wec, wn] = co_await conn->async_write_some(asio::buffer(out), asiox::use_nothrow);
        if (wec) {
            EXPECT_EQ(wn, 0u);
            break;
        }
        auto [rec, rn] = co_await conn->async_read_some(asio::buffer(buf), asiox::use_nothrow);
        got.append(buf.data(), rn);
        if (rec == asio::error::eof) {
            EXPECT_EQ(got, "helloabc");
            *completed = true;
            break;
        }
        if (rec) {
            // unexpectedEOF is kept for input that really ends early. Here the input is complete,
            // so seeing it would mean the raw stream's failure had been reported as a cut body.
            EXPECT_NE(rec, asiox::Error::unexpectedEOF) << "a failed read reports its own error";
            break;
        }
    }
    // The result is ignored because the chosen failure may fall on the closing itself. The raw
    // stream has to end up closed either way.
    conn->close();
    co_await test::settle(*raw);
    EXPECT_TRUE(raw->closed());
}

TEST(ChunkedConn, EveryFailingStepEndsInAnError) {
    bool completed = false;
    // Moves the failure one operation later per run, from the very first, until a run reads the
    // whole body before reaching it. The bound of 40 ends the loop if that never happens, and the
    // check after it then fails.
    for (int failAt = 0; failAt < 40 && !completed; ++failAt) {
        testing::runCoro([failAt, &completed] { return failingConversation(failAt, &completed); });
    }
    EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace vantu::obfs
