// What a chunked HTTP leg reads from the server: the response head (status line and header
// lines, through the 4096-byte line reader) and then the chunked body, optionally gzip
// encoded. The first input byte picks gzip; the rest is what the server sent. Whatever it
// is, the leg either fails cleanly or yields a body that is never longer than what came in
// (without gzip) and ends.
#include "asiox/byte_stream.hpp"
#include "obfs/http_chunked.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace vantu;

// The server's bytes as a connection: reads hand them out in small pieces, then the end;
// writes (the request head) are taken and dropped.
class Fed final : public asiox::ByteStream {
public:
    Fed(asio::any_io_executor ex, std::span<const std::uint8_t> in) : ex_(std::move(ex)), in_(in) {}
    executor_type get_executor() override { return ex_; }
    error_code shutdownSend() override { return {}; }
    error_code close() override { return {}; }

protected:
    void readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) override {
        if (pos_ == in_.size()) {
            postResult(std::move(h), {asio::error::eof, 0});
            return;
        }
        // Pieces of varying size, so that lines and chunks straddle reads.
        const std::size_t piece = 1 + (pos_ * 7 + in_.size()) % 977;
        const std::size_t n = std::min({b.size(), in_.size() - pos_, piece});
        std::memcpy(b.data(), in_.data() + pos_, n);
        pos_ += n;
        postResult(std::move(h), {error_code{}, n});
    }
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override {
        postResult(std::move(h), {error_code{}, b.size()});
    }

private:
    asio::any_io_executor ex_;
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

asio::awaitable<void> readLeg(std::span<const std::uint8_t> in, bool gzip) {
    obfs::Config cfg;
    cfg.Host = "leg.example";
    cfg.UA = "fuzz";
    cfg.Gzip = gzip;
    obfs::HttpChunked wrapper(cfg);
    auto ex = co_await asio::this_coro::executor;
    obfs::SessionID id{};
    auto leg = co_await wrapper.ClientLeg(std::make_unique<Fed>(ex, in), proto::RoleDown, id);
    if (!leg) {
        co_return;
    }
    std::vector<std::uint8_t> buf(4096);
    std::size_t total = 0;
    // Inflating may give more than came in; a few MiB are enough to see it run.
    for (int reads = 0; reads < 100000 && total < (8u << 20); ++reads) {
        auto [ec, n] = co_await (*leg)->readSome(asio::buffer(buf));
        if (n > buf.size()) {
            std::abort();
        }
        total += n;
        if (ec) {
            break;
        }
    }
    if (!gzip && total > in.size()) {
        std::abort();  // a chunked body never holds more than its encoding
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool gzip = (data[0] & 1) != 0;
    asio::io_context io(1);
    asio::co_spawn(io, readLeg(std::span<const std::uint8_t>(data + 1, size - 1), gzip),
                   [](std::exception_ptr e) {
                       if (e) {
                           std::abort();  // every failure must come back as a value
                       }
                   });
    io.run();
    return 0;
}
