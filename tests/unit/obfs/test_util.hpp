#pragma once

#include "asiox/asio.hpp"
#include "asiox/layered_stream.hpp"
#include "obfs/chunked_decoder.hpp"
#include "support/memory_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantu::obfs::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
inline Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

/// Lets background work (the close step of a chunked leg) run until `s` is closed; bounded.
inline asio::awaitable<void> settle(const testing::MemoryStream& s) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200 && !s.closed(); ++i) {
        co_await asio::post(ex, asio::use_awaitable);
    }
}

/// The payload of a complete chunked body; fails the test when the framing is broken.
inline std::string unchunk(const Bytes& wire, bool* complete = nullptr) {
    ChunkedDecoder d;
    std::string out;
    std::size_t pos = 0;
    for (int round = 0; round < 100000 && pos < wire.size() && !d.done(); ++round) {
        const auto r = d.decode(std::span(wire).subspan(pos), wire.size());
        if (r.ec) {
            ADD_FAILURE() << "malformed chunked body";
            break;
        }
        out.append(reinterpret_cast<const char*>(wire.data() + pos + r.dataOffset), r.dataLen);
        pos += r.consumed;
    }
    if (complete != nullptr) {
        *complete = d.done();
    }
    return out;
}

}  // namespace vantu::obfs::test

namespace vantu::obfs::test {

/// A connection that forwards to one the test keeps, so the test can look at it after the
/// code under test has dropped its end.
class Borrowed final : public asiox::LayeredStream<asiox::ByteStream*> {
public:
    explicit Borrowed(asiox::ByteStream& s) : LayeredStream(&s) {}
};

}  // namespace vantu::obfs::test
