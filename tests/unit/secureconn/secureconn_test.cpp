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
    ec = co_await w->WriteRecord(empty);
    EXPECT_EQ(ec, Error::ErrEmptyRecord);
    ec = co_await w->WriteRecord(tooLarge);
    EXPECT_EQ(ec, Error::ErrRecordTooLarge);
    ec = co_await w->WriteRecord(last);
    EXPECT_FALSE(ec);

    // The salt and every record each went out in exactly one write.
    const auto& writes = wire.writes();
    EXPECT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], Bytes(w->GetSalt().begin(), w->GetSalt().end()));
    EXPECT_EQ(writes[1].size(), 3 + RecordOverhead);
    EXPECT_EQ(writes[2].size(), proto::MaxRecordPayload + RecordOverhead);

    // All of it arrives in one piece: the reader takes the records apart.
    MemoryStream peer(ex);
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

TEST(RecordStream, EndOfInputAroundTheSalt) { testing::runCoro(saltEdgeCases); }

asio::awaitable<void> readerFailsAtEveryStep() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleDown);
    const Bytes one(1, 1);
    const Bytes thousand(1000, 2);
    co_await w->WriteRecord(one);
    co_await w->WriteRecord(thousand);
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

TEST(RecordStream, WriteFailuresAreReturned) { testing::runCoro(writeFailuresAreReturned); }

asio::awaitable<void> mismatchedRolesNeverAuthenticate() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream wire(ex);
    auto w = co_await Writer::NewWriter(wire, psk, proto::RoleUp);
    const Bytes one(1, 1);
    co_await w->WriteRecord(one);
    MemoryStream peer(ex);
    peer.feed(wire.written());
    auto r = co_await Reader::NewReader(peer, psk, proto::RoleDown);
    auto rec = co_await r->ReadRecord();
    EXPECT_EQ(rec.error(), Error::ErrAuthentication);
}

TEST(RecordStream, DifferentRolesNeverAuthenticate) {
    testing::runCoro(mismatchedRolesNeverAuthenticate);
}

}  // namespace
}  // namespace vantu::secureconn
