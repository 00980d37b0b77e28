#include "testserver/video_legs.hpp"
#include "video/protocol.hpp"
#include "video/ts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace vantu::testserver {
namespace {

// Appends and takes of every size keep the bytes in order, whenever the queue compacts.
TEST(ByteQueue, KeepsTheBytesInOrderAcrossCompactions) {
    std::mt19937 rng(17);
    ByteQueue q;
    std::string model;
    char next = 0;
    for (int step = 0; step < 5000; ++step) {
        if (rng() % 2 == 0) {
            std::string piece(rng() % 3000, '\0');
            for (auto& c : piece) {
                c = next++;
            }
            q.append(piece);
            model += piece;
        } else {
            const std::size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
            ASSERT_EQ(std::string(q.data(), n), model.substr(0, n));
            q.consume(n);
            model.erase(0, n);
        }
        ASSERT_EQ(q.size(), model.size());
        ASSERT_EQ(q.empty(), model.empty());
    }
    EXPECT_EQ(std::string(q.data(), q.size()), model);
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Segments are built ahead only from full chunks, oldest bytes first, one at a time; a poll
// gets the built one first, then what waits at its own time. Every byte comes out once and in
// order, and each segment's digest is its body's.
TEST(VideoBuffers, BuildsFullChunksAheadAndHandsOutEverythingInOrder) {
    std::mt19937 rng(5);
    VideoBuffers b;
    std::string sent;
    std::string got;
    const auto add = [&](std::size_t n) {
        std::string piece(n, '\0');
        for (auto& c : piece) {
            c = static_cast<char>(rng());
        }
        b.down.append(piece);
        sent += piece;
    };
    const auto take = [&](bool wantAhead) -> std::size_t {
        EXPECT_EQ(b.ready.has_value(), wantAhead);
        auto seg = b.takeSegment();
        EXPECT_TRUE(seg);
        if (!seg) {
            return 0;
        }
        EXPECT_EQ(seg->digest, video::digest(bytesOf(*seg->body)));
        auto payload = video::decodeTS(bytesOf(*seg->body));
        EXPECT_TRUE(payload);
        if (!payload) {
            return 0;
        }
        got.append(payload->begin(), payload->end());
        return payload->size();
    };
    add(100000);
    EXPECT_FALSE(b.buildAhead()) << "less than a chunk waits for the poll";
    add(2 * video::chunkLimit);
    EXPECT_TRUE(b.buildAhead());
    EXPECT_FALSE(b.buildAhead()) << "one segment ahead at a time";
    add(5000);
    EXPECT_EQ(take(true), video::chunkLimit);
    EXPECT_TRUE(b.buildAhead());
    EXPECT_EQ(take(true), video::chunkLimit);
    EXPECT_FALSE(b.buildAhead());
    EXPECT_EQ(take(false), 105000u);
    EXPECT_FALSE(b.takeSegment());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace vantu::testserver
