#include "testserver/cutoff_stream.hpp"

#include "asiox/errors.hpp"

#include <algorithm>

namespace vantu::testserver {

using asiox::use_nothrow;

CutoffStream::CutoffStream(std::unique_ptr<asiox::ByteStream> inner,
                           std::optional<std::uint64_t> readLimit,
                           std::optional<std::uint64_t> writeLimit)
    : inner_(std::move(inner)), readLimit_(readLimit), writeLimit_(writeLimit) {}

void CutoffStream::readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) {
    asiox::completeWith(get_executor(), read(b), std::move(h));
}

void CutoffStream::writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) {
    asiox::completeWith(get_executor(), write(b), std::move(h));
}

asio::awaitable<asiox::IoResult> CutoffStream::read(asio::mutable_buffer b) {
    if (readLimit_ && read_ >= *readLimit_) {
        inner_->close();
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    std::size_t want = b.size();
    if (readLimit_) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *readLimit_ - read_));
    }
    auto [ec, n] = co_await inner_->async_read_some(asio::buffer(b.data(), want), use_nothrow);
    read_ += n;
    if (readLimit_ && read_ >= *readLimit_) {
        inner_->close();
    }
    co_return asiox::IoResult{ec, n};
}

asio::awaitable<asiox::IoResult> CutoffStream::write(asiox::ConstBuffers b) {
    if (writeLimit_ && written_ >= *writeLimit_) {
        inner_->close();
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
        b.count = k;
    }
    auto [ec, n] = co_await asiox::writeAll(*inner_, b);
    written_ += n;
    if (writeLimit_ && written_ >= *writeLimit_) {
        inner_->close();
    }
    co_return asiox::IoResult{ec, n};
}

}  // namespace vantu::testserver
