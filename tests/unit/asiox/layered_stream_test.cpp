#include "asiox/layered_stream.hpp"

#include "asiox/errors.hpp"
#include "support/memory_stream.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace vantu::asiox {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStream;

// A wrapper that changes both directions and nothing else: reads come up in upper case, each
// write goes down in brackets as one gathered write.
class Shouting final : public LayeredStream<ByteStream*> {
public:
    explicit Shouting(ByteStream& next) : LayeredStream(&next) {}

    asio::awaitable<IoResult> readSome(asio::mutable_buffer b) override {
        auto [ec, n] = co_await next_layer().readSome(b);
        auto* p = static_cast<char*>(b.data());
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
        }
        co_return IoResult{ec, n};
    }

    asio::awaitable<IoResult> writeSome(ConstBuffers b) override {
        const std::size_t n = b.size();
        if (n == 0) {
            co_return IoResult{error_code{}, 0};
        }
        ConstBuffers framed;
        framed.items[framed.count++] = asio::buffer(open_);
        for (const auto& piece : b) {
            framed.items[framed.count++] = piece;
        }
        framed.items[framed.count++] = asio::buffer(close_);
        auto [ec, written] = co_await writeAll(next_layer(), framed);
        co_return IoResult{ec, ec ? 0 : n};
    }

private:
    std::array<char, 1> open_{'['};
    std::array<char, 1> close_{']'};
};

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

asio::awaitable<void> wrapperSeesEveryPathAndForwardsTheRest() {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream next(ex);
    Shouting s(next);
    std::array<char, 16> buf{};

    // Both read faces run the override.
    next.feed(std::string("hello"));
    auto [ec1, n1] = co_await s.readSome(asio::buffer(buf.data(), 3));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(std::string(buf.data(), n1), "HEL");
    auto [ec2, n2] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(std::string(buf.data(), n2), "LO");

    // Units reach the next layer through the override too (the base class's `writeUnits`
    // gathers them into one write), and so does the Asio face.
    const std::string ab = "ab";
    const std::string cd = "cd";
    const std::vector<asio::const_buffer> units = {asio::buffer(ab), asio::const_buffer(),
                                                   asio::buffer(cd)};
    auto [uec, whole] = co_await s.writeUnits(units);
    EXPECT_FALSE(uec);
    EXPECT_EQ(whole, 3u);
    const std::string ef = "ef";
    auto [wec, wn] = co_await s.async_write_some(asio::buffer(ef), use_nothrow);
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, 2u);
    EXPECT_EQ(text(next.written()), "[abcd][ef]");

    // What the wrapper leaves alone is the next layer's: its executor and deadlines.
    EXPECT_EQ(s.get_executor(), next.get_executor());
    s.setReadDeadline(Clock::now() + 10ms);
    auto [dec, dn] = co_await s.readSome(asio::buffer(buf));
    EXPECT_EQ(dec, Error::ioTimeout) << "the next layer's read ended at the deadline";
    s.setReadDeadline(noDeadline);
    next.feed(std::string("x"));
    auto [ec3, n3] = co_await s.readSome(asio::buffer(buf));
    EXPECT_FALSE(ec3);
    EXPECT_EQ(std::string(buf.data(), n3), "X");

    // Capabilities that would hand out the next layer's bytes unchanged are not offered.
    EXPECT_EQ(s.lender(), nullptr);
    const error_code readable = co_await s.waitReadable();
    EXPECT_EQ(readable, asio::error::operation_not_supported);

    EXPECT_FALSE(s.close());
    EXPECT_TRUE(next.closed());
}

TEST(LayeredStream, AWrapperChangesWhatItOverridesAndForwardsTheRest) {
    testing::runCoro(wrapperSeesEveryPathAndForwardsTheRest);
}

}  // namespace
}  // namespace vantu::asiox
