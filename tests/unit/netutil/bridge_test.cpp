#include "netutil/bridge.hpp"

#include "asiox/buffered_reader.hpp"
#include "asiox/errors.hpp"
#include "asiox/task_group.hpp"
#include "asiox/tcp_stream.hpp"
#include "asiox/wait.hpp"
#include "proto/proto.hpp"
#include "support/memory_stream.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vantu::netutil {
namespace {

using asio::ip::tcp;

struct Pair {
    tcp::socket peer;                        // the far end, driven by the test
    std::unique_ptr<asiox::TcpStream> near;  // the end the bridge holds
};

asio::awaitable<Pair> connectedPair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(ex);
    auto [cec] = co_await peer.async_connect(ln.local_endpoint(), asiox::use_nothrow);
    EXPECT_FALSE(cec);
    auto [aec, near] = co_await ln.async_accept(asiox::use_nothrow);
    EXPECT_FALSE(aec);
    co_return Pair{std::move(peer), std::make_unique<asiox::TcpStream>(std::move(near))};
}

asio::awaitable<std::string> readN(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asiox::use_nothrow);
    out.resize(got);
    co_return out;
}

asio::awaitable<std::string> readToEnd(tcp::socket& s) {
    std::string out;
    std::array<char, 4096> buf{};
    for (int i = 0; i < 10000; ++i) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asiox::use_nothrow);
        out.append(buf.data(), n);
        if (ec) {
            break;
        }
    }
    co_return out;
}

asio::awaitable<void> send(tcp::socket& s, std::string text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), asiox::use_nothrow);
    EXPECT_FALSE(ec);
}

// Bytes already buffered from the client reach the stream before anything read later; a
// large transfer arrives whole in both directions; the end of one side closes the other.
asio::awaitable<void> copiesBothWaysPrefixFirst() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    auto stream = co_await connectedPair();

    asiox::BufferedReader reader(*client.near);
    co_await send(client.peer, "early bytes|");
    const error_code fec = co_await reader.fill();
    EXPECT_FALSE(fec);

    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, &reader, *stream.near));
    {
        const auto got = co_await readN(stream.peer, 12);
        EXPECT_EQ(got, "early bytes|");
    }
    // Far more than one copier buffer each way.
    std::string up(1 << 20, '\0');
    std::string down(1 << 20, '\0');
    for (std::size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>('a' + i % 26);
        down[i] = static_cast<char>('A' + i % 23);
    }
    tasks.spawn(send(client.peer, up));
    tasks.spawn(send(stream.peer, down));
    {
        const auto got = co_await readN(stream.peer, up.size());
        EXPECT_TRUE(got == up);
    }
    {
        const auto got = co_await readN(client.peer, down.size());
        EXPECT_TRUE(got == down);
    }
    // The stream's far end closes: the client is closed too and the bridge returns.
    stream.peer.close();
    {
        const auto got = co_await readToEnd(client.peer);
        EXPECT_EQ(got, "");
    }
    co_await tasks.wait();
    EXPECT_EQ(tasks.size(), 0U);
}

TEST(Bridge, CopiesBothWaysBufferedBytesFirstAndEndsWithEitherSide) {
    vantu::testing::runCoro(copiesBothWaysPrefixFirst);
}

// No half-close: the client ending its sending direction ends the whole exchange.
asio::awaitable<void> clientHalfCloseEndsBoth() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    auto stream = co_await connectedPair();
    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, nullptr, *stream.near));
    co_await send(client.peer, "last words");
    client.peer.shutdown(tcp::socket::shutdown_send);
    {
        const auto got = co_await readToEnd(stream.peer);
        EXPECT_EQ(got, "last words");
    }
    {
        const auto got = co_await readToEnd(client.peer);
        EXPECT_EQ(got, "");
    }
    co_await tasks.wait();
}

TEST(Bridge, ClientHalfCloseEndsTheWholeExchange) {
    vantu::testing::runCoro(clientHalfCloseEndsBoth);
}

// Cancelling the bridge closes both connections; an idle bridge otherwise stays up.
asio::awaitable<void> cancellationClosesBoth() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    auto stream = co_await connectedPair();
    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, nullptr, *stream.near));
    co_await send(client.peer, "x");
    {
        const auto got = co_await readN(stream.peer, 1);
        EXPECT_EQ(got, "x");
    }
    tasks.cancelAll();
    {
        const auto got = co_await readToEnd(client.peer);
        EXPECT_EQ(got, "");
    }
    {
        const auto got = co_await readToEnd(stream.peer);
        EXPECT_EQ(got, "");
    }
    co_await tasks.wait();
}

TEST(Bridge, CancellationClosesBothSides) {
    vantu::testing::runCoro(cancellationClosesBoth);
}

// Reads until the connection ends; returns how it ended.
asio::awaitable<error_code> endOf(tcp::socket& s) {
    std::array<char, 4096> buf{};
    for (int i = 0; i < 100000; ++i) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asiox::use_nothrow);
        if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

// A stream that breaks (here: reset by its far end) resets the client's connection, so the
// client never takes the cut exchange for a whole one; a stream that ends cleanly closes it.
asio::awaitable<void> brokenStreamResetsTheClient() {
    auto ex = co_await asio::this_coro::executor;
    const std::array<bool, 2> cases = {true, false};
    for (const bool broken : cases) {
        auto client = co_await connectedPair();
        auto stream = co_await connectedPair();
        asiox::TaskGroup tasks(ex);
        tasks.spawn(Bridge(*client.near, nullptr, *stream.near));
        co_await send(stream.peer, "part of an answer");
        {
            const auto got = co_await readN(client.peer, 17);
            EXPECT_EQ(got, "part of an answer");
        }
        if (broken) {
            stream.peer.set_option(asio::socket_base::linger(true, 0));
        }
        stream.peer.close();
        const error_code end = co_await endOf(client.peer);
        EXPECT_EQ(end,
                  broken ? error_code(asio::error::connection_reset) : error_code(asio::error::eof))
            << (broken ? "broken stream" : "clean end");
        co_await tasks.wait();
    }
}

TEST(Bridge, ABrokenStreamResetsTheClientAndACleanEndClosesIt) {
    vantu::testing::runCoro(brokenStreamResetsTheClient);
}

// --- copying from a stream that lends its received data ---

using Bytes = std::vector<std::uint8_t>;

// A stream that keeps what arrives in chunks of its own and lends them out, the way a
// multiplexed stream does; what is written to it is collected. Given back bytes are
// overwritten at once, so a copier that still used them would deliver wrong data.
class LendingStream final : public asiox::ByteStream, public asiox::Lender {
public:
    explicit LendingStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    void feed(Bytes chunk) {
        chunks_.push_back(std::move(chunk));
        changed_.notifyAll();
    }
    void feedEOF() {
        eof_ = true;
        changed_.notifyAll();
    }

    const Bytes& written() const { return written_; }
    bool closed() const { return closed_; }
    std::size_t givenBack() const { return givenBack_; }
    std::size_t copyingReads() const { return copyingReads_; }
    std::size_t largestView() const { return largestView_; }

    executor_type get_executor() override { return ex_; }
    error_code shutdownSend() override { return {}; }
    error_code close() override {
        closed_ = true;
        changed_.notifyAll();
        return {};
    }

    asiox::Lender* lender() override { return this; }

    asio::awaitable<error_code> lend(asiox::ConstBuffers& view, std::size_t limit) override {
        view.count = 0;
        EXPECT_EQ(lent_, 0u) << "a lend while bytes of the last one are still out";
        for (;;) {
            if (closed_) {
                co_return asiox::Error::closed;
            }
            if (!chunks_.empty()) {
                break;
            }
            if (eof_) {
                co_return asio::error::eof;
            }
            const asiox::WakeReason woke = co_await asiox::waitAny(asiox::Sources(&changed_));
            if (woke == asiox::WakeReason::cancelled) {
                co_return asio::error::operation_aborted;
            }
        }
        std::size_t offset = headOffset_;
        for (const auto& chunk : chunks_) {
            if (view.count == asiox::ConstBuffers::max || lent_ >= limit) {
                break;
            }
            const std::size_t n = std::min(chunk.size() - offset, limit - lent_);
            view.items[view.count++] = asio::const_buffer(chunk.data() + offset, n);
            lent_ += n;
            offset = 0;
        }
        largestView_ = std::max(largestView_, lent_);
        co_return error_code{};
    }

    asio::awaitable<void> giveBack(std::size_t n) override {
        EXPECT_LE(n, lent_) << "more given back than lent";
        n = std::min(n, lent_);
        lent_ = 0;  // what is not given back is lent again next time
        givenBack_ += n;
        while (n > 0) {
            auto& head = chunks_.front();
            const std::size_t take = std::min(n, head.size() - headOffset_);
            std::fill_n(head.begin() + static_cast<std::ptrdiff_t>(headOffset_), take, 0xEE);
            headOffset_ += take;
            n -= take;
            if (headOffset_ == head.size()) {
                chunks_.pop_front();
                headOffset_ = 0;
            }
        }
        co_return;
    }

    int failWriteAt = -1;  // the n-th write (from 0) and later ones fail

protected:
    void readSomeImpl(asio::mutable_buffer, asiox::IoHandler h) override {
        ++copyingReads_;
        postResult(std::move(h), {asio::error::operation_not_supported, 0});
    }
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override {
        if (closed_) {
            postResult(std::move(h), {asiox::Error::closed, 0});
            return;
        }
        if (failWriteAt >= 0 && writes_++ >= failWriteAt) {
            postResult(std::move(h), {asio::error::connection_reset, 0});
            return;
        }
        std::size_t n = 0;
        for (const auto& piece : b) {
            const auto* p = static_cast<const std::uint8_t*>(piece.data());
            written_.insert(written_.end(), p, p + piece.size());
            n += piece.size();
        }
        postResult(std::move(h), {error_code{}, n});
    }

private:
    asio::any_io_executor ex_;
    std::deque<Bytes> chunks_;
    std::size_t headOffset_ = 0;
    std::size_t lent_ = 0;
    std::size_t givenBack_ = 0;
    std::size_t copyingReads_ = 0;
    std::size_t largestView_ = 0;
    int writes_ = 0;
    bool eof_ = false;
    bool closed_ = false;
    asiox::Notifier changed_;
    Bytes written_;
};

std::uint8_t streamByte(std::size_t i) {
    return static_cast<std::uint8_t>(i * 29 + i / 4099);
}

// Feeds `total` bytes in chunks of uneven sizes (1 to 16384), a burst at a time, so that a
// lend finds anything from one chunk to more than a view holds.
asio::awaitable<void> feedChunks(LendingStream* s, std::size_t total) {
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < total; ++i) {
        const std::size_t size = std::min(total - pos, 1 + (i * 7919) % proto::MaxFramePayload);
        Bytes chunk(size);
        for (std::size_t k = 0; k < size; ++k) {
            chunk[k] = streamByte(pos + k);
        }
        pos += size;
        s->feed(std::move(chunk));
        if (i % 37 == 0) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
}

asio::awaitable<Bytes> readSlowly(tcp::socket& s, std::size_t total) {
    Bytes got;
    std::array<std::uint8_t, 1500> buf{};
    std::size_t sincePause = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (got.size() < total) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asiox::use_nothrow);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
            break;
        }
        sincePause += n;
        if (sincePause >= 262144) {
            sincePause = 0;
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asiox::use_nothrow);
        }
    }
    co_return got;
}

// The end of the lending stream's input closes the client and ends the bridge.
asio::awaitable<void> endOfInputClosesAll(LendingStream& stream, tcp::socket& client,
                                          asiox::TaskGroup& tasks) {
    stream.feedEOF();
    const auto rest = co_await readToEnd(client);
    EXPECT_EQ(rest, "");
    co_await tasks.wait();
    EXPECT_TRUE(stream.closed());
}

// Several MiB from a lending stream reach a slowly reading client whole and in order, every
// byte given back once and nothing copied through a read; the other way still goes through
// the copier's buffer; the end of the stream's input closes the client.
asio::awaitable<void> bulkFromALendingStream() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    LendingStream stream(ex);
    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, nullptr, stream));

    const std::size_t total = 6 << 20;
    tasks.spawn(feedChunks(&stream, total));
    const Bytes got = co_await readSlowly(client.peer, total);
    EXPECT_EQ(got.size(), total);
    std::size_t firstWrong = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != streamByte(i)) {
            firstWrong = i;
            break;
        }
    }
    EXPECT_EQ(firstWrong, got.size()) << "the client got wrong bytes from this offset on";
    EXPECT_EQ(stream.givenBack(), total);
    EXPECT_LE(stream.largestView(), BridgeLendLimit);
    EXPECT_EQ(stream.copyingReads(), 0u);

    std::string up(300000, '\0');
    for (std::size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>('a' + i % 26);
    }
    co_await send(client.peer, up);
    for (int i = 0; i < 1000 && stream.written().size() < up.size(); ++i) {
        co_await asio::post(ex, asio::use_awaitable);
    }
    EXPECT_TRUE(std::string(stream.written().begin(), stream.written().end()) == up);

    co_await endOfInputClosesAll(stream, client.peer, tasks);
}

TEST(Bridge, SeveralMiBFromALendingStreamArriveWhole) {
    vantu::testing::runCoro(bulkFromALendingStream, std::chrono::seconds(20));
}

// Quiet moments and bulk in turns, both ways: every quiet moment lets the copiers go idle
// (they let go of recycled blocks and, for the client's side, of their read buffer) and every
// burst larger than a copier buffer makes them grow again; each byte arrives once, in order.
asio::awaitable<void> quietAndBusyTurns() {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await connectedPair();
    LendingStream stream(ex);
    asiox::TaskGroup tasks(ex);
    tasks.spawn(Bridge(*client.near, nullptr, stream));

    const std::array<std::size_t, 9> sizes{1, 7, 1500, 200000, 1, 2048, 3, 70000, 2};
    asio::steady_timer quiet(ex);
    std::size_t upTotal = 0;
    std::size_t downTotal = 0;
    std::string up;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        // Client to stream, through the copier's own buffer.
        std::string piece(size, '\0');
        for (std::size_t k = 0; k < size; ++k) {
            piece[k] = static_cast<char>('a' + (upTotal + k) % 26);
        }
        up += piece;
        upTotal += size;
        co_await send(client.peer, piece);
        for (int i = 0; i < 2000 && stream.written().size() < upTotal; ++i) {
            quiet.expires_after(std::chrono::milliseconds(1));
            co_await quiet.async_wait(asiox::use_nothrow);
        }
        EXPECT_TRUE(std::string(stream.written().begin(), stream.written().end()) == up);

        // Stream to client, lent from the stream's chunks.
        Bytes chunk(size);
        for (std::size_t k = 0; k < size; ++k) {
            chunk[k] = streamByte(downTotal + k);
        }
        stream.feed(std::move(chunk));
        const Bytes got = co_await readSlowly(client.peer, size);
        EXPECT_EQ(got.size(), size);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            wrong += got[k] != streamByte(downTotal + k) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        downTotal += size;

        // A quiet moment: both copiers wait with nothing in hand.
        quiet.expires_after(std::chrono::milliseconds(2));
        co_await quiet.async_wait(asiox::use_nothrow);
    }
    EXPECT_EQ(stream.givenBack(), downTotal);

    co_await endOfInputClosesAll(stream, client.peer, tasks);
}

TEST(Bridge, QuietMomentsAndBulkInTurnsMoveEveryByteBothWays) {
    vantu::testing::runCoro(quietAndBusyTurns, std::chrono::seconds(20));
}

// A client that sends nothing and takes what is written to it, failing from the n-th write
// on (counting writes only, so the order in which the copiers start does not matter).
class Sink final : public asiox::ByteStream {
public:
    Sink(asio::any_io_executor ex, int failWriteAt)
        : ex_(std::move(ex)), failWriteAt_(failWriteAt) {}

    const Bytes& written() const { return written_; }
    bool closed() const { return closed_; }

    executor_type get_executor() override { return ex_; }
    error_code shutdownSend() override { return {}; }
    error_code close() override {
        closed_ = true;
        changed_.notifyAll();
        return {};
    }

protected:
    void readSomeImpl(asio::mutable_buffer, asiox::IoHandler h) override {
        asiox::completeWith(ex_, readUntilClosed(), std::move(h));
    }
    void writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) override {
        if (closed_) {
            postResult(std::move(h), {asiox::Error::closed, 0});
            return;
        }
        if (writes_++ >= failWriteAt_) {
            postResult(std::move(h), {asio::error::connection_reset, 0});
            return;
        }
        std::size_t n = 0;
        for (const auto& piece : b) {
            const auto* p = static_cast<const std::uint8_t*>(piece.data());
            written_.insert(written_.end(), p, p + piece.size());
            n += piece.size();
        }
        postResult(std::move(h), {error_code{}, n});
    }

private:
    asio::awaitable<asiox::IoResult> readUntilClosed() {
        while (!closed_) {
            const asiox::WakeReason woke = co_await asiox::waitAny(asiox::Sources(&changed_));
            if (woke == asiox::WakeReason::cancelled) {
                co_return asiox::IoResult{asio::error::operation_aborted, 0};
            }
        }
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }

    asio::any_io_executor ex_;
    int failWriteAt_;
    int writes_ = 0;
    bool closed_ = false;
    asiox::Notifier changed_;
    Bytes written_;
};

// A write that fails, toward the client (from lent data) or toward the lending stream, ends
// both sides and the bridge; lent data that went out before is given back, nothing more.
struct WriteFailure {
    std::string name;
    int clientFailWriteAt;   // -1: the client's writes never fail
    int streamFailWriteAt;   // -1: the stream's writes never fail
    std::size_t clientGets;  // chunks of lent data the client gets before the failure
};

asio::awaitable<void> writeFailureEndsBoth() {
    const std::size_t chunk = 1000;
    const std::vector<WriteFailure> cases = {
        {"first write toward the client", 0, -1, 0},
        // 20 chunks are lent as 8, 8 and 4: the third write fails.
        {"third write toward the client", 2, -1, 16},
        {"first write toward the lending stream", -1, 0, 0},
    };
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
        LendingStream stream(ex);
        stream.failWriteAt = c.streamFailWriteAt;
        Bytes fed;
        for (std::size_t i = 0; i < 20; ++i) {
            Bytes piece(chunk, static_cast<std::uint8_t>(i + 1));
            fed.insert(fed.end(), piece.begin(), piece.end());
            stream.feed(std::move(piece));
        }
        if (c.clientFailWriteAt >= 0) {
            Sink client(ex, c.clientFailWriteAt);
            co_await Bridge(client, nullptr, stream);
            EXPECT_TRUE(client.closed()) << c.name;
            const Bytes want(fed.begin(),
                             fed.begin() + static_cast<std::ptrdiff_t>(c.clientGets * chunk));
            EXPECT_TRUE(client.written() == want) << c.name;
            EXPECT_EQ(stream.givenBack(), want.size()) << c.name;
        } else {
            vantu::testing::MemoryStream client(ex);
            client.feed("to the stream");
            co_await Bridge(client, nullptr, stream);
            EXPECT_TRUE(client.closed()) << c.name;
        }
        EXPECT_TRUE(stream.closed()) << c.name;
        EXPECT_TRUE(stream.written().empty()) << c.name;
    }
}

TEST(Bridge, AFailedWriteEitherWayEndsBothSides) {
    vantu::testing::runCoro(writeFailureEndsBoth);
}

}  // namespace
}  // namespace vantu::netutil
