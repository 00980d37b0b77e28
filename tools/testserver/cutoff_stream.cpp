/*
 * Passes reads and writes through to the inner stream until the bytes moved in one direction reach
 * that direction's limit, then closes the inner stream. The operation that reaches the limit still
 * reports its bytes, and later ones in that direction get the closed error. A direction without a
 * limit is only counted, and a limit of 0 closes on the first call.
 */
#include "testserver/cutoff_stream.hpp"

#include "asiox/errors.hpp"

#include <algorithm>

namespace vantu::testserver {

CutoffStream::CutoffStream(std::unique_ptr<asiox::ByteStream> inner,
                           std::optional<std::uint64_t> readLimit,
                           std::optional<std::uint64_t> writeLimit)
    : LayeredStream(std::move(inner)), readLimit_(readLimit), writeLimit_(writeLimit) {}

asio::awaitable<asiox::IoResult> CutoffStream::readSome(asio::mutable_buffer b) {
    if (readLimit_ && read_ >= *readLimit_) {
        next_layer().close();
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    std::size_t want = b.size();
    if (readLimit_) {
        // With a limit of 100 and 90 bytes read, a 4096-byte buffer is cut to 10. The subtraction
        // cannot wrap because the check above has returned once the limit is reached.
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *readLimit_ - read_));
    }
    auto [ec, n] = co_await next_layer().readSome(asio::buffer(b.data(), want));
    read_ += n;
    if (readLimit_ && read_ >= *readLimit_) {
        next_layer().close();
    }
    co_return asiox::IoResult{ec, n};
}

asio::awaitable<asiox::IoResult> CutoffStream::writeSome(asiox::ConstBuffers b) {
    if (writeLimit_ && written_ >= *writeLimit_) {
        next_layer().close();
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    if (writeLimit_) {
        // Keep only the buffers (and the part of one) that fit under the limit.
        std::uint64_t room = *writeLimit_ - written_;
        std::size_t k = 0;
        for (; k < b.count && room > 0; ++k) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(b.items[k].size(), room));
            b.items[k] = asio::const_buffer(b.items[k].data(), take);
            room -= take;
        }
        // With room for 150 bytes, two buffers of 100 become 100 and 50, and further ones are
        // dropped here.
        b.count = k;
    }
    auto [ec, n] = co_await asiox::writeAll(next_layer(), b);
    written_ += n;
    if (writeLimit_ && written_ >= *writeLimit_) {
        next_layer().close();
    }
    co_return asiox::IoResult{ec, n};
}

}  // namespace vantu::testserver
