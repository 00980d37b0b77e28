#include "testserver/video_legs.hpp"

#include <gtest/gtest.h>

#include <random>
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

}  // namespace
}  // namespace vantu::testserver
