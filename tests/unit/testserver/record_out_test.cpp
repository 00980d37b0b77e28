// The down leg's record writer: several sealed records in one write, and the spoiled record
// counted across such writes.
#include "testserver/record_out.hpp"

#include "harness.hpp"
#include "secureconn/errors.hpp"
#include "support/memory_stream.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace vantu::testserver::testing {
namespace {

using vantu::testing::MemoryStream;
using vantu::testing::runCoro;

// Record `i` of a run: a few frames' worth of bytes that differ from record to record.
std::vector<std::uint8_t> plaintextOf(std::size_t i) {
    std::vector<std::uint8_t> p(1000 + 7000 * (i % 3));
    for (std::size_t k = 0; k < p.size(); ++k) {
        p[k] = static_cast<std::uint8_t>(i * 31 + k);
    }
    return p;
}

// Seals `count` records with `corrupt` spoiled: the first `firstBatch` in one flush, the
// rest in a second one. Then opens what went out, in order, and checks every record up to
// the spoiled one. Returns the writes the leg saw after the salt.
asio::awaitable<std::size_t> sealAndOpen(std::size_t count, std::size_t firstBatch,
                                         std::optional<std::uint64_t> corrupt) {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream leg(ex);
    auto writer = co_await secureconn::Writer::NewWriter(leg, TestPSK(), proto::RoleDown);
    EXPECT_TRUE(writer.has_value());
    if (!writer) {
        co_return 0;
    }
    RecordOut out(leg, std::move(*writer), corrupt);
    for (std::size_t i = 0; i < count; ++i) {
        if (i == firstBatch) {
            const error_code ec = co_await out.flush();
            EXPECT_FALSE(ec);
        }
        const std::vector<std::uint8_t> plain = plaintextOf(i);
        const std::span<const std::uint8_t> pieces[] = {
            std::span<const std::uint8_t>(plain).first(10),
            std::span<const std::uint8_t>(plain).subspan(10)};
        EXPECT_FALSE(out.add(pieces));
    }
    EXPECT_GT(out.pending(), 0u);
    const error_code ec = co_await out.flush();
    EXPECT_FALSE(ec);
    EXPECT_EQ(out.pending(), 0u);
    EXPECT_EQ(out.records(), count);

    MemoryStream peer(ex);
    peer.feed(leg.written());
    peer.feedEOF();
    auto reader = co_await secureconn::Reader::NewReader(peer, TestPSK(), proto::RoleDown);
    EXPECT_TRUE(reader.has_value());
    if (!reader) {
        co_return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto record = co_await reader->ReadRecord();
        if (corrupt && *corrupt == i) {
            EXPECT_FALSE(record.has_value()) << "record " << i;
            if (!record) {
                EXPECT_EQ(record.error(), secureconn::Error::ErrAuthentication);
            }
            break;
        }
        EXPECT_TRUE(record.has_value()) << "record " << i;
        if (!record) {
            break;
        }
        const std::vector<std::uint8_t> want = plaintextOf(i);
        EXPECT_TRUE(std::equal(record->begin(), record->end(), want.begin(), want.end()))
            << "record " << i;
    }
    co_return leg.writes().size() - 1;
}

asio::awaitable<void> oneWriteCase() {
    const std::size_t writes = co_await sealAndOpen(12, 12, std::nullopt);
    EXPECT_EQ(writes, 1u);
}

TEST(TestServerRecordOut, WritesEveryWaitingRecordInOneWrite) {
    runCoro(oneWriteCase);
}

asio::awaitable<void> spoiledCase(std::uint64_t corrupt) {
    const std::size_t writes = co_await sealAndOpen(12, 6, corrupt);
    EXPECT_EQ(writes, 2u);
}

TEST(TestServerRecordOut, SpoilsTheChosenRecordInsideOneWrite) {
    // The spoiled record sits in the middle of the first write, then of the second one.
    for (std::uint64_t corrupt : {3u, 9u}) {
        SCOPED_TRACE(corrupt);
        runCoro([corrupt] { return spoiledCase(corrupt); });
    }
}

}  // namespace
}  // namespace vantu::testserver::testing
