/*
 * Checks GzipConn, stacked on ChunkedConn over an in-memory stream, against zlib as an independent
 * reference. For writing, the bytes recorded by the stream are stripped of their chunk framing and
 * inflated by zlib; for reading, zlib's output is framed as chunks, fed in and read back through
 * the connection. GzipConn keeps one compression state per connection and writes no gzip trailer,
 * so a complete body still ends in unexpectedEOF for its reader. The coroutines keep a plain
 * pointer to the stream they hand over, which is valid only while the connection lives.
 */
#include "asiox/buffered_reader.hpp"
#include "asiox/errors.hpp"
#include "obfs/chunked_conn.hpp"
#include "obfs/chunked_decoder.hpp"
#include "obfs/errors.hpp"
#include "obfs/gzip_conn.hpp"
#include "support/run_coro.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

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

// The reader has to be built before the return statement, because raw is null once it has been
// moved. Moving the pointer leaves the stream itself at the same address, so plain pointers taken
// by callers beforehand still point to it.
std::unique_ptr<GzipConn> makeConn(std::unique_ptr<MemoryStream> raw) {
    asiox::BufferedReader reader(*raw);
    return std::make_unique<GzipConn>(
        std::make_unique<ChunkedConn>(std::move(raw), std::move(reader)));
}

// Inflates a gzip stream with zlib itself; `ended` tells whether a trailer closed it.
std::string inflateAll(const std::string& gz, bool& ended) {
    z_stream z{};
    // The window argument 31 is 15 plus 16: the largest window, with gzip framing in place of
    // zlib's own. Raw deflate data would be rejected here.
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    // inflate runs just once, so all the output must fit in this 1 MiB. The largest input in these
    // tests inflates to 70019 bytes; a caller with more data would leave input unread and trip the
    // avail_in check.
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_OK means the input ran out at a point where more could follow. Z_STREAM_END comes only
    // after the last block and a trailer whose checksum and length match, which is what `ended`
    // reports.
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    EXPECT_EQ(z.avail_in, 0u);
    ended = rc == Z_STREAM_END;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// Gzip framing produced by zlib itself, flushed after each piece, without a trailer.
std::string deflatePieces(const std::vector<std::string>& pieces) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    for (const auto& p : pieces) {
        // Twice the size plus a constant leaves room for data that doesn't shrink. The constant
        // matters for tiny pieces: "one " gets 4 * 2 + 64 = 72 bytes, which must hold the 10-byte
        // gzip header, the block and the flush marker.
        std::string buf(p.size() * 2 + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
        z.avail_in = static_cast<uInt>(p.size());
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        // A sync flush ends on a byte boundary, so everything up to here can be inflated without
        // the next piece. The state carries on, so only the first piece brings a header, and later
        // ones may refer back to earlier data.
        EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        out.append(buf.data(), buf.size() - z.avail_out);
    }
    deflateEnd(&z);
    return out;
}

// The size line is in hex without leading zeros, so 26 bytes become "1a" and a line end. Callers
// must pass at least one byte: empty data would give "0\r\n\r\n", which is the marker that ends
// the body.
std::string chunk(const std::string& data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// Two writes of very different size go through one connection, and the wire is inspected after the
// first, after the second and after close. This proves both that no data is held back until later
// and that the writes form a single gzip stream.
asio::awaitable<void> writerOutputInflates() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    // Taken before ownership moves into the connection, since `owned` is null afterwards. Every
    // later use of raw needs conn to be still alive.
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));

    const std::string first = "hello, hello, hello";
    std::string second(70000, 'z');
    // Every seventh byte becomes a letter: 'a' at 0, 'h' at 7, 'o' at 14. The text is thus no
    // single run of one byte, yet still compresses well.
    for (std::size_t i = 0; i < second.size(); i += 7) {
        second[i] = static_cast<char>('a' + i % 26);
    }
    auto [ec, n] = co_await conn->async_write_some(asio::buffer(first), asiox::use_nothrow);
    // Coroutines here use EXPECT and not ASSERT, because a failing ASSERT leaves through a plain
    // return statement, which a coroutine may not contain. Code after a failed check therefore
    // still runs.
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, first.size());
    // Bytes already on the wire after the first write inflate to that write in full.
    bool ended = true;
    EXPECT_EQ(inflateAll(test::unchunk(raw->written()), ended), first);
    EXPECT_FALSE(ended);

    auto [ec2, n2] = co_await asiox::writeAll(*conn, asiox::ConstBuffers::of(asio::buffer(second)));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, second.size());
    EXPECT_EQ(raw->writes().size(), 2u) << "one chunk per write";

    // The last-chunk marker goes out on close, so settle has to be awaited before the recorded
    // bytes are read again.
    conn->close();
    co_await test::settle(*raw);
    bool complete = false;
    const std::string gz = test::unchunk(raw->written(), &complete);
    EXPECT_TRUE(complete) << "the body ends with the last-chunk marker";
    EXPECT_EQ(str(raw->writes().back()), "0\r\n\r\n");
    // Gzip member header: magic, deflate, no flags.
    EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    // Inflating the whole body in one pass shows that the second write continued the first one's
    // gzip member. Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of 70019
    // bytes.
    EXPECT_TRUE(inflateAll(gz, ended) == first + second);
    EXPECT_FALSE(ended) << "no trailer is ever written";
}

TEST(GzipConn, WritesSyncFlushedGzipThatZlibInflates) {
    testing::runCoro(writerOutputInflates);
}

// A write of nothing writes nothing, not even a flush block.
asio::awaitable<void> nothingWritesNothing() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));
    // The connection is fresh, so the gzip header is still unsent as well. The empty list of raw
    // writes shows that it waits for the first real data.
    auto [ec0, n0] = co_await asiox::writeAll(*conn, asiox::ConstBuffers::of(asio::const_buffer()));
    EXPECT_FALSE(ec0);
    EXPECT_EQ(n0, 0u);
    EXPECT_TRUE(raw->writes().empty()) << "a write of nothing writes nothing";
}

TEST(GzipConn, AWriteOfNothingWritesNothing) {
    testing::runCoro(nothingWritesNothing);
}

// The units of one gathered write are compressed and flushed one by one, so each leaves as
// a chunk of its own that inflates to exactly that unit, all in one write to the raw
// connection.
asio::awaitable<void> unitsFlushOneByOne() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));

    const std::string a = "alpha alpha";
    const std::string b(5000, 'q');
    const std::string c = "c";
    // The empty second unit is deliberate: it counts as written, giving 4 units in the result, but
    // yields no chunk, so only 3 are found on the wire.
    const std::vector<asio::const_buffer> units = {asio::buffer(a), asio::const_buffer(),
                                                   asio::buffer(b), asio::buffer(c)};
    auto [ec, whole] = co_await conn->writeUnits(units);
    EXPECT_FALSE(ec);
    EXPECT_EQ(whole, 4u);
    EXPECT_EQ(raw->writes().size(), 1u) << "one write for all units";

    // Split the body into its chunks and inflate each on its own.
    const Bytes wire = raw->written();
    ChunkedDecoder d;
    std::vector<std::string> chunks;
    std::size_t pos = 0;
    // The decoder keeps its state between rounds and each call gets what is left of the wire. The
    // cap on rounds ends the loop even if a call consumes nothing, which would otherwise repeat
    // forever.
    for (int round = 0; round < 1000 && pos < wire.size(); ++round) {
        const auto r = d.decode(std::span(wire).subspan(pos), wire.size());
        if (r.ec) {
            ADD_FAILURE() << "malformed chunked body";
            break;
        }
        // Some calls consume framing alone and return no data. dataOffset counts from the start of
        // the span handed in, so pos has to be added to find the data in wire.
        if (r.dataLen > 0) {
            chunks.emplace_back(reinterpret_cast<const char*>(wire.data() + pos + r.dataOffset),
                                r.dataLen);
        }
        pos += r.consumed;
    }
    EXPECT_EQ(chunks.size(), 3u);
    // One inflate state serves all the chunks. Only the first chunk carries the gzip header, and a
    // later one may refer to bytes of an earlier unit, so a fresh state per chunk would fail on
    // the second.
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    const std::vector<std::string> want = {a, b, c};
    for (std::size_t i = 0; i < chunks.size() && i < want.size(); ++i) {
        std::string out(b.size() + 100, '\0');
        z.next_in = reinterpret_cast<Bytef*>(chunks[i].data());
        z.avail_in = static_cast<uInt>(chunks[i].size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // With Z_OK, no input left over and the full unit in out, the chunk is shown to end
        // exactly at a flush: nothing of this unit waits in the next chunk.
        EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(z.avail_in, 0u);
        out.resize(out.size() - z.avail_out);
        EXPECT_TRUE(out == want[i]) << "chunk " << i << " inflates to unit " << i;
    }
    inflateEnd(&z);
}

TEST(GzipConn, EachUnitOfAWriteIsOneFlushedChunk) {
    testing::runCoro(unitsFlushOneByOne);
}

// Feeds a whole body followed by the end of the stream, then reads until the first error. Both the
// collected bytes and that error must match, so a body that yields the right text but ends the
// wrong way fails too.
asio::awaitable<void> readsGzip(std::string wire, std::string expect, error_code endError) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    owned->feed(wire);
    owned->feedEOF();
    auto conn = makeConn(std::move(owned));
    // A read into no room moves nothing, at once, and leaves the body as it was.
    auto [none, zero] = co_await conn->readSome(asio::mutable_buffer());
    EXPECT_FALSE(none);
    EXPECT_EQ(zero, 0u);
    std::string got;
    // Smaller than the 5000-byte text in one of the bodies, so inflated data has to be carried
    // over from one read to the next.
    std::array<char, 1000> buf{};
    error_code ec;
    for (int i = 0; i < 10000 && !ec; ++i) {
        auto [e, n] = co_await conn->async_read_some(asio::buffer(buf), asiox::use_nothrow);
        // The bytes are added before the error is looked at, so data delivered together with the
        // final error isn't lost.
        got.append(buf.data(), n);
        ec = e;
    }
    EXPECT_EQ(got, expect);
    EXPECT_EQ(ec, endError);
}

TEST(GzipConn, ReadsGzipBodies) {
    const std::string text(5000, 'q');
    const std::string gz = deflatePieces({"one ", "two ", text});
    // The whole member including its trailer: zlib's own finish.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string finished(256, '\0');
    const std::string small = "small";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(small.data()));
    z.avail_in = static_cast<uInt>(small.size());
    z.next_out = reinterpret_cast<Bytef*>(finished.data());
    z.avail_out = static_cast<uInt>(finished.size());
    // Z_FINISH writes the last block and the trailer in one call. Z_STREAM_END confirms that the
    // 256 bytes were enough; Z_OK would mean that output was still pending.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    finished.resize(finished.size() - z.avail_out);
    deflateEnd(&z);

    struct Case {
        const char* name;
        std::string wire;
        std::string expect;
        error_code end;
    };
    // Cutting at 3 splits the 10-byte gzip header. In the corrupt case that header is kept whole
    // and followed by 0xff bytes, whose low bits select the reserved block type 3, so the error
    // comes from the data and not the header. An empty body is a normal end even without a header,
    // and the chunk layer's own error passes through unchanged.
    const Case cases[] = {
        {"split over chunks",
         chunk(gz.substr(0, 3)) + chunk(gz.substr(3, 20)) + chunk(gz.substr(23)), "one two " + text,
         asiox::Error::unexpectedEOF},
        {"empty body", "0\r\n\r\n", "", asio::error::eof},
        {"with trailer", chunk(finished) + "0\r\n\r\n", "small", asio::error::eof},
        {"not gzip", chunk("this is not gzip at all") + "0\r\n\r\n", "", Error::errGzipHeader},
        {"corrupt data", chunk(gz.substr(0, 10) + std::string(40, '\xff')) + "0\r\n\r\n", "",
         Error::errGzipData},
        {"broken chunking", chunk(gz.substr(0, 10)) + "x\r\n", "", Error::errMalformedChunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // readsGzip takes its strings by value, so the coroutine holds its own copies while the
        // lambda merely refers to the case.
        testing::runCoro([&c] { return readsGzip(c.wire, c.expect, c.end); });
    }
}

// A gzip stream made by zlib with the given settings, flushed after each piece; `finish`
// ends it with the last block and the trailer. `named` puts a name, a comment, an extra
// field and a header checksum into the header.
std::string zlibGzip(const std::vector<std::string>& pieces, int level, int strategy, bool finish,
                     bool named) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, strategy), Z_OK);
    gz_header h{};
    std::string extra = "xtra";
    char name[] = "segment.bin";
    char comment[] = "made for a test";
    // The header must be set after deflateInit2 and before the first deflate call, which writes it
    // out. zlib keeps the pointers and doesn't copy the texts, so the three arrays are declared at
    // function level to outlive the compression.
    if (named) {
        h.extra = reinterpret_cast<Bytef*>(extra.data());
        h.extra_len = static_cast<uInt>(extra.size());
        h.name = reinterpret_cast<Bytef*>(name);
        h.comment = reinterpret_cast<Bytef*>(comment);
        h.hcrc = 1;
        EXPECT_EQ(deflateSetHeader(&z, &h), Z_OK);
    }
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& p = pieces[i];
        std::string buf(p.size() * 2 + 256, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
        z.avail_in = static_cast<uInt>(p.size());
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        // Only the last piece may finish the stream, as deflate accepts no new input afterwards.
        // With five pieces and `finish` set, pieces 0 to 3 are flushed and piece 4 gets the last
        // block and the trailer.
        const bool last = finish && i + 1 == pieces.size();
        EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
        out.append(buf.data(), buf.size() - z.avail_out);
    }
    deflateEnd(&z);
    return out;
}

// Results leave through the pointers, so the caller's ASSERT checks can run outside the coroutine.
// *end must be clear on entry, or the loop never reads. At one byte per read the loop needs a
// round per byte, hence the high cap.
asio::awaitable<void> readAllInReadsOf(std::string wire, std::size_t readSize, std::string* got,
                                       error_code* end) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    owned->feed(wire);
    owned->feedEOF();
    auto conn = makeConn(std::move(owned));
    std::vector<char> buf(readSize);
    for (int i = 0; i < 100000 && !*end; ++i) {
        auto [e, n] = co_await conn->async_read_some(asio::buffer(buf), asiox::use_nothrow);
        got->append(buf.data(), n);
        *end = e;
    }
}

// Whatever deflate stream a server makes is read in full, however its body is cut into
// chunks and however little room each read offers: stored, fixed and dynamic blocks, string
// matches, flushes, header fields, and an end with or without the last block.
TEST(GzipConn, ReadsAnyDeflateStreamCutAnywhere) {
    std::string text;
    for (int i = 0; i < 60; ++i) {
        // The repeated phrase gives the compressor matches to find, while the number varies from
        // line to line: 0, 919, 838 and so on.
        text += "segment " + std::to_string(i * 7919 % 1000) + " of the stream; ";
    }
    std::string noise(700, '\0');
    std::uint32_t x = 12345;
    for (auto& c : noise) {
        // Unsigned arithmetic wraps around by definition, so the noise is the same on each run.
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    // The fourth piece repeats the start of the second, so string matching can reach back across
    // the 700 bytes of noise and over several flushes.
    const std::vector<std::string> pieces = {"a", text, noise, text.substr(0, 300), "end"};
    std::string all;
    for (const auto& p : pieces) {
        all += p;
    }
    struct Case {
        const char* name;
        std::string gz;
        error_code end;
    };
    // Strategy and level steer the kind of block: level 0 stores, Z_FIXED rules out dynamic codes,
    // and Z_HUFFMAN_ONLY turns off string matching. Only the finished stream may end in plain eof;
    // for the others the body stops before a last block.
    const Case cases[] = {
        {"string matching", zlibGzip(pieces, 6, Z_DEFAULT_STRATEGY, false, false),
         asiox::Error::unexpectedEOF},
        {"Huffman only", zlibGzip(pieces, 6, Z_HUFFMAN_ONLY, false, false),
         asiox::Error::unexpectedEOF},
        {"fixed code", zlibGzip(pieces, 6, Z_FIXED, false, false), asiox::Error::unexpectedEOF},
        {"stored", zlibGzip(pieces, 0, Z_DEFAULT_STRATEGY, false, false),
         asiox::Error::unexpectedEOF},
        {"header fields", zlibGzip(pieces, 1, Z_DEFAULT_STRATEGY, false, true),
         asiox::Error::unexpectedEOF},
        {"last block and trailer", zlibGzip(pieces, 9, Z_DEFAULT_STRATEGY, true, true),
         asio::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cuts go byte by byte up to 40, where the header and the first blocks lie, then on to 77,
        // 114 and further in steps of 37. Staying below the size keeps the second chunk from being
        // empty, which would end the body early.
        for (std::size_t cut = 1; cut < c.gz.size(); cut += (cut < 40 ? 1 : 37)) {
            for (const std::size_t readSize : {std::size_t{1}, std::size_t{4096}}) {
                if (readSize == 1 && cut % 5 != 0) {
                    continue;  // byte-by-byte reads are slow; a sample of cuts is enough
                }
                SCOPED_TRACE(::testing::Message() << "cut " << cut << " read " << readSize);
                const std::string wire =
                    chunk(c.gz.substr(0, cut)) + chunk(c.gz.substr(cut)) + "0\r\n\r\n";
                std::string got;
                error_code end;
                testing::runCoro([&] { return readAllInReadsOf(wire, readSize, &got, &end); });
                // ASSERT ends the test at the first bad combination, so one broken cut doesn't
                // produce a failure for each of the many that follow.
                ASSERT_TRUE(got == all) << got.size() << " of " << all.size() << " bytes";
                ASSERT_EQ(end, c.end);
            }
        }
    }
}

// What the peer sees is what zlib's Huffman-only deflate sends: for bytes that do not
// compress (tunnelled TLS records) the same header, the same stored blocks and the same
// flush markers, byte for byte, one chunk per write.
asio::awaitable<void> matchesZlibOnTheWire() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto conn = makeConn(std::move(owned));
    std::vector<std::string> writes;
    std::uint32_t x = 99;
    // The sizes run from a single byte to 40000 on the same connection, so a large write is
    // followed by a tiny one and the state left behind by each is tested by the next.
    for (const std::size_t n : {std::size_t{50}, std::size_t{16418}, std::size_t{16418},
                                std::size_t{40000}, std::size_t{1}}) {
        std::string w(n, '\0');
        for (auto& c : w) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        writes.push_back(w);
        auto [ec, written] =
            co_await asiox::writeAll(*conn, asiox::ConstBuffers::of(asio::buffer(w)));
        EXPECT_FALSE(ec);
        EXPECT_EQ(written, w.size());
    }
    EXPECT_EQ(raw->writes().size(), writes.size()) << "one chunk per write";
    z_stream z{};
    // The reference stream also lives across all the writes. Its output for write i then holds
    // just that write's blocks and flush marker, with the header in write 0 alone, and can be
    // compared one to one with the raw writes.
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_HUFFMAN_ONLY), Z_OK);
    // Bounded by both lists, since a failed count check above doesn't stop the coroutine and
    // indexing past the raw writes would be undefined.
    for (std::size_t i = 0; i < writes.size() && i < raw->writes().size(); ++i) {
        std::string want(writes[i].size() + 1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(writes[i].data());
        z.avail_in = static_cast<uInt>(writes[i].size());
        z.next_out = reinterpret_cast<Bytef*>(want.data());
        z.avail_out = static_cast<uInt>(want.size());
        EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        want.resize(want.size() - z.avail_out);
        EXPECT_TRUE(test::unchunk(raw->writes()[i]) == want) << "write " << i;
    }
    deflateEnd(&z);
}

TEST(GzipConn, IncompressibleWritesLeaveAsZlibWouldSendThem) {
    testing::runCoro(matchesZlibOnTheWire);
}

asio::awaitable<void> roundTrip() {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    auto writer = makeConn(std::move(owned));
    std::string all;
    for (int i = 0; i < 20; ++i) {
        // Piece lengths grow from 1 to 19 * 997 + 1 = 18944 bytes, each a run of one letter from
        // 'A' to 'T', so a lost or swapped piece shows up in the final comparison.
        const std::string piece(static_cast<std::size_t>(i * 997 + 1), static_cast<char>('A' + i));
        all += piece;
        auto [ec, n] = co_await writer->async_write_some(asio::buffer(piece), asiox::use_nothrow);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, piece.size());
    }
    writer->close();
    co_await test::settle(*raw);

    auto peerOwned = std::make_unique<MemoryStream>(ex);
    // The recorded bytes are copied over exactly as sent, chunk framing and end marker included,
    // so the second connection plays the peer. The writer must still exist here because it owns
    // raw.
    peerOwned->feed(raw->written());
    peerOwned->feedEOF();
    auto reader = makeConn(std::move(peerOwned));
    std::string got;
    std::array<char, 4096> buf{};
    error_code end;
    for (int i = 0; i < 10000 && !end; ++i) {
        auto [e, n] = co_await reader->async_read_some(asio::buffer(buf), asiox::use_nothrow);
        got.append(buf.data(), n);
        end = e;
    }
    EXPECT_TRUE(got == all);
    // Without a trailer the gzip data is cut short when the body ends.
    EXPECT_EQ(end, asiox::Error::unexpectedEOF);
}

TEST(GzipConn, ReaderReadsWhatTheWriterWrote) {
    testing::runCoro(roundTrip);
}

// Alternates writes and reads while the stream is told through failAt where to fail. Wherever that
// falls, the run must end in an error or in the full reply, and the raw stream must be closed
// afterwards.
asio::awaitable<void> failingGzip(int failAt, bool* completed) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_unique<MemoryStream>(ex);
    MemoryStream* raw = owned.get();
    raw->failAt = failAt;
    const std::string gz = deflatePieces({"reply", " more"});
    // Cutting at 12 puts the 10-byte header and the first two bytes of deflate data in one chunk,
    // so the first block spans both chunks.
    raw->feed(chunk(gz.substr(0, 12)));
    raw->feed(chunk(gz.substr(12)));
    raw->feed("0\r\n\r\n");
    raw->feedEOF();
    auto conn = makeConn(std::move(owned));
    *completed = false;
    std::string got;
    // Four bytes per read means the ten bytes of "reply more" need at least three reads, each with
    // a write before it. This spreads the steps that can fail over both directions.
    std::array<char, 4> buf{};
    const std::string out = "request";
    for (int step = 0; step < 20; ++step) {
        auto [wec, wn] = co_await conn->async_write_some(asio::buffer(out), asiox::use_nothrow);
        if (wec) {
            EXPECT_EQ(wn, 0u);
            // Later writes fail the same way.
            auto [again, n] =
                co_await conn->async_write_some(asio::buffer(out), asiox::use_nothrow);
            EXPECT_EQ(again, wec);
            EXPECT_EQ(n, 0u);
            break;
        }
        auto [rec, rn] = co_await conn->async_read_some(asio::buffer(buf), asiox::use_nothrow);
        got.append(buf.data(), rn);
        // This has to be tested before the general error below: the reply has no trailer, so
        // unexpectedEOF is how a full read ends here. The text check makes sure that nothing was
        // missing.
        if (rec == asiox::Error::unexpectedEOF) {
            EXPECT_EQ(got, "reply more");
            *completed = true;
            break;
        }
        if (rec) {
            break;
        }
    }
    conn->close();
    co_await test::settle(*raw);
    EXPECT_TRUE(raw->closed());
}

TEST(GzipConn, EveryFailingStepEndsInAnError) {
    bool completed = false;
    // Moves the failure one step further on each run until a run gets through untouched. The final
    // check on completed proves that the loop stopped for that reason and not at its limit of 60.
    for (int failAt = 0; failAt < 60 && !completed; ++failAt) {
        testing::runCoro([failAt, &completed] { return failingGzip(failAt, &completed); });
    }
    EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace vantu::obfs
