/*
 * Runs the record stream's Writer and Reader against in-memory streams. NewWriter sends the salt
 * at once; records then go out either directly through WriteRecord or gathered by Append and sent
 * by Flush. What a writer put on its stream is fed to a second stream, where NewReader takes the
 * salt first and ReadRecord returns one record per call until the end of input. Both ends need the
 * same key and role. The coroutines hold the checks, and each TEST only runs one of them to its
 * end.
 */
#include "secureconn/secureconn.hpp"

#include "asiox/errors.hpp"
#include "secureconn/errors.hpp"
#include "support/memory_stream.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace vantu::secureconn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::MemoryStream;

const Bytes psk(32, 0x11);

asio::awaitable<void> writerAndReaderInteroperate() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleUp);
    // The coroutines use EXPECT and not ASSERT, because ASSERT macros leave with a plain return,
    // which a coroutine does not allow.
    EXPECT_TRUE(w.has_value());
    // Braced lists stay out of co_await expressions: g++ 12 miscompiles them.
    const Bytes small = {1, 2, 3};
    const Bytes largest(proto::MaxRecordPayload, 9);
    const Bytes empty;
    const Bytes tooLarge(proto::MaxRecordPayload + 1, 9);
    const Bytes last = {4};
    error_code ec = co_await w->WriteRecord(small);
    EXPECT_FALSE(ec);
    ec = co_await w->WriteRecord(largest);
    EXPECT_FALSE(ec);
    // The two refused records sit between accepted ones on purpose: the stream has to stay usable,
    // and the reader must later find the last record directly after the largest.
    ec = co_await w->WriteRecord(empty);
    EXPECT_EQ(ec, Error::ErrEmptyRecord);
    ec = co_await w->WriteRecord(tooLarge);
    EXPECT_EQ(ec, Error::ErrRecordTooLarge);
    ec = co_await w->WriteRecord(last);
    EXPECT_FALSE(ec);

    // The salt and every record each went out in exactly one write.
    const auto& writes = wire.writes();
    // Five records were offered and two refused, so the salt and three records make four writes.
    EXPECT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], Bytes(w->GetSalt().begin(), w->GetSalt().end()));
    EXPECT_EQ(writes[1].size(), 3 + RecordOverhead);
    EXPECT_EQ(writes[2].size(), proto::MaxRecordPayload + RecordOverhead);

    // All of it arrives in one piece: the reader takes the records apart.
    MemoryStream peer(ex);
    // The peer gets the salt as well, since written() covers everything sent from the start.
    peer.feed(wire.written());
    peer.feedEOF();
    auto r = co_await Reader::NewReader(peer, psk, proto::RoleUp);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->GetSalt(), w->GetSalt());
    auto a = co_await r->ReadRecord();
    EXPECT_EQ(Bytes(a->begin(), a->end()), small);
    auto b = co_await r->ReadRecord();
    EXPECT_EQ(b->size(), proto::MaxRecordPayload);
    auto c = co_await r->ReadRecord();
    EXPECT_EQ(Bytes(c->begin(), c->end()), last);
    auto end = co_await r->ReadRecord();
    EXPECT_EQ(end.error(), asio::error::eof) << "end of input comes back unchanged";
}

TEST(RecordStream, WriterAndReaderInteroperateOneWritePerRecord) {
    testing::runCoro(writerAndReaderInteroperate);
}

// Where the input ends decides the error. No byte at all is a plain end of input, 10 of the 32
// salt bytes are a truncated stream, and a whole salt with nothing after it gives a working reader
// whose first ReadRecord meets a plain end.
asio::awaitable<void> saltEdgeCases() {
    auto ex = co_await asio::this_coro::executor;
    {
        MemoryStream none(ex);
        none.feedEOF();
        auto r = co_await Reader::NewReader(none, psk, proto::RoleDown);
        EXPECT_EQ(r.error(), asio::error::eof);
    }
    {
        MemoryStream part(ex);
        part.feed(Bytes(10, 1));
        part.feedEOF();
        auto r = co_await Reader::NewReader(part, psk, proto::RoleDown);
        EXPECT_EQ(r.error(), asiox::Error::unexpectedEOF);
    }
    {
        MemoryStream onlySalt(ex);
        onlySalt.feed(Bytes(32, 1));
        onlySalt.feedEOF();
        auto r = co_await Reader::NewReader(onlySalt, psk, proto::RoleDown);
        EXPECT_TRUE(r.has_value());
        auto rec = co_await r->ReadRecord();
        EXPECT_EQ(rec.error(), asio::error::eof);
    }
}

TEST(RecordStream, EndOfInputAroundTheSalt) {
    testing::runCoro(saltEdgeCases);
}

// Repeats the same read with the failure placed one step later each time, until the failure lies
// beyond the last step and the reader reaches the end of input. That ends the loop without the
// test having to know how many reads the reader makes.
asio::awaitable<void> readerFailsAtEveryStep() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleDown);
    const Bytes one(1, 1);
    const Bytes thousand(1000, 2);
    co_await w->WriteRecord(one);
    co_await w->WriteRecord(thousand);
    // Salt, then both records with 34 bytes of overhead each: 32 + 35 + 1034 = 1101 bytes, far
    // below the limit of 10000 steps that stops a run which never finishes.
    const Bytes all = wire.written();
    const std::vector<std::size_t> expected = {1, 1000};

    // Fed one byte at a time, every read is a step; failing any of them must surface the
    // failure, and nothing before it.
    for (int failAt = 0;; ++failAt) {
        MemoryStream peer(ex);
        for (std::uint8_t byte : all) {
            peer.feed(Bytes(1, byte));
        }
        peer.feedEOF();
        peer.failAt = failAt;
        std::vector<std::size_t> sizes;
        error_code last;
        auto r = co_await Reader::NewReader(peer, psk, proto::RoleDown);
        // An early failure hits the salt and surfaces from NewReader; a later one surfaces from
        // ReadRecord, possibly after whole records were delivered.
        if (!r) {
            last = r.error();
        } else {
            for (;;) {
                auto rec = co_await r->ReadRecord();
                if (!rec) {
                    last = rec.error();
                    break;
                }
                sizes.push_back(rec->size());
            }
        }
        if (last == asio::error::eof) {
            EXPECT_EQ(sizes, expected);
            // Reaching the end at step 0 would mean that no failure had been injected at all.
            EXPECT_GT(failAt, 0);
            break;
        }
        EXPECT_EQ(last, asio::error::connection_reset) << "step " << failAt;
        EXPECT_LT(sizes.size(), 3u);
        if (failAt > 10000) {
            ADD_FAILURE() << "the reader never got through";
            break;
        }
    }
}

TEST(RecordStream, AReadFailureAtAnyStepIsReturnedAsItCame) {
    testing::runCoro(readerFailsAtEveryStep);
}

asio::awaitable<void> writeFailuresAreReturned() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream failsSalt(ex);
    // Steps count from 0 and the salt is the first write, so 0 fails NewWriter itself while 1
    // below lets the salt through and fails the first record.
    failsSalt.failAt = 0;
    auto w = co_await Writer::NewWriter(failsSalt, psk, proto::RoleUp);
    EXPECT_EQ(w.error(), asio::error::connection_reset);

    MemoryStream failsRecord(ex);
    failsRecord.failAt = 1;
    auto w2 = co_await Writer::NewWriter(failsRecord, psk, proto::RoleUp);
    EXPECT_TRUE(w2.has_value());
    const Bytes one(1, 1);
    const error_code ec = co_await w2->WriteRecord(one);
    EXPECT_EQ(ec, asio::error::connection_reset);
}

TEST(RecordStream, WriteFailuresAreReturned) {
    testing::runCoro(writeFailuresAreReturned);
}

asio::awaitable<void> mismatchedRolesNeverAuthenticate() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleUp);
    const Bytes one(1, 1);
    co_await w->WriteRecord(one);
    MemoryStream peer(ex);
    peer.feed(wire.written());
    // The salt is not authenticated, so creating a reader with the wrong role still works; the
    // mismatch shows up only when the first record is opened.
    auto r = co_await Reader::NewReader(peer, psk, proto::RoleDown);
    auto rec = co_await r->ReadRecord();
    EXPECT_EQ(rec.error(), Error::ErrAuthentication);
}

TEST(RecordStream, DifferentRolesNeverAuthenticate) {
    testing::runCoro(mismatchedRolesNeverAuthenticate);
}

// Makes test data in which misplaced bytes show. The i * 13 part alone would repeat every 256
// bytes; adding i / 256 shifts each block by one, so a block copied to the wrong place differs.
// With seed 1 the first bytes are 1, 14 and 27.
Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 256);
    }
    return b;
}

// Seals one buffer as one record into the writer's pending data; the returned error is empty on
// success.
error_code appendOne(Writer& w, const Bytes& plain) {
    const std::span<const std::uint8_t> one[] = {plain};
    return w.Append(std::span<const std::span<const std::uint8_t>>(one));
}

// Reads every record of what `wire` received after the salt, up to the end.
asio::awaitable<std::vector<Bytes>> readBack(const MemoryStream& wire, proto::Role dir) {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream peer(ex);
    peer.feed(wire.written());
    peer.feedEOF();
    std::vector<Bytes> records;
    auto r = co_await Reader::NewReader(peer, psk, dir);
    EXPECT_TRUE(r.has_value());
    if (!r) {
        co_return records;
    }
    // The bound keeps a reader that never reports the end from looping forever; the writers here
    // produce at most 40 records.
    for (int i = 0; i < 1000; ++i) {
        auto rec = co_await r->ReadRecord();
        if (!rec) {
            EXPECT_EQ(rec.error(), asio::error::eof) << "after " << records.size() << " records";
            break;
        }
        records.emplace_back(rec->begin(), rec->end());
    }
    co_return records;
}

// Records appended one after another go out in one write when flushed, each still a whole
// record the reader opens in order; pieces of one Append are one record.
asio::awaitable<void> appendedRecordsGoOutInOneWrite() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleUp);
    EXPECT_TRUE(w.has_value());
    const Bytes first = filled(3, 1);
    const Bytes head = filled(12, 2);
    const Bytes body = filled(16384, 3);
    const Bytes largest = filled(proto::MaxRecordPayload, 4);

    EXPECT_FALSE(appendOne(*w, first));
    const std::span<const std::uint8_t> two[] = {head, body};
    EXPECT_FALSE(w->Append(std::span<const std::span<const std::uint8_t>>(two)));
    EXPECT_FALSE(appendOne(*w, largest));
    // Each record, not each piece, costs the overhead: 3 + 12 + 16384 + 65535 bytes of plaintext
    // plus 3 * 34 make 82036.
    const std::size_t sealed =
        first.size() + head.size() + body.size() + largest.size() + 3 * RecordOverhead;
    EXPECT_EQ(w->Pending(), sealed);
    EXPECT_EQ(wire.writes().size(), 1u) << "Append writes nothing; only the salt is out";

    const error_code ec = co_await w->Flush();
    EXPECT_FALSE(ec);
    EXPECT_EQ(w->Pending(), 0u);
    EXPECT_EQ(wire.writes().size(), 2u) << "one write for the three records";
    if (wire.writes().size() == 2) {
        EXPECT_EQ(wire.writes()[1].size(), sealed);
    }

    // Records keep coming after a flush; WriteRecord takes pending ones along in its write.
    const Bytes later = filled(700, 5);
    const Bytes last = filled(1, 6);
    EXPECT_FALSE(appendOne(*w, later));
    // The pending 700-byte record and this one leave in a single write, the third on the stream
    // after the salt and the first flush.
    const error_code ec2 = co_await w->WriteRecord(last);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(wire.writes().size(), 3u);

    // The two pieces of the second Append come back as one record of 12 + 16384 = 16396 bytes, so
    // the expected list holds five entries and not six.
    Bytes joined = head;
    joined.insert(joined.end(), body.begin(), body.end());
    std::vector<Bytes> want;
    want.push_back(first);
    want.push_back(joined);
    want.push_back(largest);
    want.push_back(later);
    want.push_back(last);
    const auto got = co_await readBack(wire, proto::RoleUp);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "records arrive whole and in order";
}

TEST(RecordStream, AppendedRecordsGoOutTogetherInOneWriteOnFlush) {
    testing::runCoro(appendedRecordsGoOutInOneWrite);
}

// Enough records pending to outgrow the writer's buffer several times over: the records
// sealed before each growth stay intact.
asio::awaitable<void> manyPendingRecords() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleDown);
    std::vector<Bytes> want;
    for (std::size_t i = 0; i < 40; ++i) {
        // Sizes from one byte to a full record.
        const std::size_t size = 1 + (i * 9973) % proto::MaxRecordPayload;
        want.push_back(filled(size, static_cast<std::uint8_t>(i)));
        EXPECT_FALSE(appendOne(*w, want.back()));
    }
    const error_code ec = co_await w->Flush();
    EXPECT_FALSE(ec);
    EXPECT_EQ(wire.writes().size(), 2u);
    const auto got = co_await readBack(wire, proto::RoleDown);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST(RecordStream, ManyPendingRecordsSurviveTheBufferGrowing) {
    testing::runCoro(manyPendingRecords);
}

// A refused plaintext adds nothing to what is pending and uses no nonce: the records around
// it still open. Flushing with nothing pending writes nothing.
struct Refused {
    std::string name;
    std::size_t size;
    error_code err;
};

// Puts an accepted record of 10, 11 and 12 bytes before each refusal in turn. The reader advances
// its own counter per record, so a nonce spent on a refused plaintext would make the next accepted
// record fail to open in readBack.
asio::awaitable<void> refusedAppendsAddNothing() {
    const std::vector<Refused> cases = {
        {"one byte over the limit", proto::MaxRecordPayload + 1, Error::ErrRecordTooLarge},
        {"far over the limit", 200000, Error::ErrRecordTooLarge},
        {"empty", 0, Error::ErrEmptyRecord},
    };
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleUp);
    // Only the salt has been written so far, and this flush must not add an empty write.
    const error_code none = co_await w->Flush();
    EXPECT_FALSE(none);
    EXPECT_EQ(wire.writes().size(), 1u) << "flushing nothing writes nothing";

    std::vector<Bytes> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        want.push_back(filled(10 + i, static_cast<std::uint8_t>(i)));
        EXPECT_FALSE(appendOne(*w, want.back()));
        const std::size_t before = w->Pending();
        EXPECT_EQ(appendOne(*w, Bytes(c.size, 7)), c.err) << c.name;
        EXPECT_EQ(w->Pending(), before) << c.name;
    }
    const error_code ec = co_await w->Flush();
    EXPECT_FALSE(ec);
    EXPECT_EQ(w->Pending(), 0u);
    const error_code again = co_await w->Flush();
    EXPECT_FALSE(again);
    EXPECT_EQ(wire.writes().size(), 2u) << "a second flush has nothing to write";

    // Only refusals pending: nothing to flush either.
    EXPECT_TRUE(appendOne(*w, Bytes(proto::MaxRecordPayload + 1, 1)));
    const error_code empty = co_await w->Flush();
    EXPECT_FALSE(empty);
    EXPECT_EQ(wire.writes().size(), 2u);

    const auto got = co_await readBack(wire, proto::RoleUp);
    EXPECT_TRUE(got == want) << "the records around the refusals open in order";
}

TEST(RecordStream, ARefusedAppendAddsNothingAndFlushingNothingWritesNothing) {
    testing::runCoro(refusedAppendsAddNothing);
}

// A failed flush reports the write's error.
asio::awaitable<void> flushFailureIsReturned() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    // Step 0 is the salt written by NewWriter. Append does not touch the stream, so step 1 is the
    // flush, and both appends succeed before the error appears.
    wire.failAt = 1;
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleUp);
    EXPECT_TRUE(w.has_value());
    EXPECT_FALSE(appendOne(*w, filled(5, 1)));
    EXPECT_FALSE(appendOne(*w, filled(6, 2)));
    const error_code ec = co_await w->Flush();
    EXPECT_EQ(ec, asio::error::connection_reset);
}

TEST(RecordStream, AFailedFlushReturnsTheWriteError) {
    testing::runCoro(flushFailureIsReturned);
}

}  // namespace
}  // namespace vantu::secureconn
