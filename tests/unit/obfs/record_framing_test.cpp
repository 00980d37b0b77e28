// A real pair over a chunked up leg: however the pair batches its writes, the first chunk is
// the salt and every later chunk exactly one sealed record, with and without gzip.

#include "asiox/buffered_reader.hpp"
#include "mux/pair.hpp"
#include "mux/stream.hpp"
#include "obfs/chunked_conn.hpp"
#include "obfs/chunked_decoder.hpp"
#include "obfs/gzip_conn.hpp"
#include "proto/codec.hpp"
#include "secureconn/aead.hpp"
#include "secureconn/secureconn.hpp"
#include "support/loopback.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vantu::obfs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The up leg's Writer and the Opener in readUpLeg are both built from this key, so they must keep
// sharing it for records to open.
const Bytes psk(32, 0x21);
constexpr std::size_t streamBytes = 300 * 1024;
// writeStreams names indices 0, 1 and 2 directly, so a change here needs one there too.
constexpr int streamCount = 3;

proto::Addr target() {
    proto::Addr a;
    a.Type = proto::AddrDomain;
    a.Host = "example.com";
    a.Port = 443;
    return a;
}

// The units of a chunked body, each chunk's data as it came, as far as the bytes go.
class ChunkSplitter {
public:
    // Keeps the whole body in wire_ and decodes from pos_ onward, so a chunk may arrive split over
    // several calls. Data gathers in current_ and moves to chunks only once its chunk is complete.
    void add(std::span<const std::uint8_t> in) {
        wire_.insert(wire_.end(), in.begin(), in.end());
        for (int round = 0; round < 100000 && pos_ < wire_.size(); ++round) {
            const auto r = decoder_.decode(std::span(wire_).subspan(pos_), wire_.size());
            if (r.ec) {
                ADD_FAILURE() << "malformed chunked body";
                failed_ = true;
                return;
            }
            // No progress means the decoder needs more bytes. pos_ stays put, and the next call
            // retries from there.
            if (r.consumed == 0) {
                return;
            }
            // dataOffset counts from pos_, not from the start of wire_: with pos_ 10, dataOffset 4
            // and dataLen 32, bytes 14 to 45 are copied.
            current_.insert(current_.end(), wire_.begin() + pos_ + r.dataOffset,
                            wire_.begin() + pos_ + r.dataOffset + r.dataLen);
            pos_ += r.consumed;
            // The test for gathered data keeps steps that consumed only framing from adding empty
            // units.
            if (decoder_.dataLeft() == 0 && !current_.empty()) {
                chunks.push_back(std::move(current_));
                // A moved-from vector has unspecified contents, so clear() makes the next chunk
                // start empty.
                current_.clear();
            }
        }
    }
    bool failed() const { return failed_; }

    std::vector<Bytes> chunks;

private:
    ChunkedDecoder decoder_;
    Bytes wire_;
    std::size_t pos_ = 0;
    Bytes current_;
    bool failed_ = false;
};

// Inflates each chunk on its own from one gzip stream: a sync flush per unit means every
// chunk inflates to exactly that unit.
class ChunkInflater {
public:
    // For zlib, 31 means a 15-bit window plus 16 to expect a gzip header and trailer.
    ChunkInflater() { EXPECT_EQ(inflateInit2(&z_, 31), Z_OK); }
    ~ChunkInflater() { inflateEnd(&z_); }
    // A copy would end the same zlib state twice, and that state also points back at its own
    // z_stream.
    ChunkInflater(const ChunkInflater&) = delete;
    ChunkInflater& operator=(const ChunkInflater&) = delete;

    // One zlib state runs through all calls: the gzip header comes with the first chunk and later
    // ones may refer back to earlier data. Chunks must therefore be passed once each and in order.
    Bytes inflateChunk(const Bytes& chunk) {
        Bytes out(secureconn::MaxRecordLen + 1024);
        z_.next_in = const_cast<Bytef*>(chunk.data());
        z_.avail_in = static_cast<uInt>(chunk.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z_, Z_SYNC_FLUSH);
        EXPECT_EQ(rc, Z_OK);
        EXPECT_EQ(z_.avail_in, 0u) << "the chunk inflates whole";
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    // Zeroed before inflateInit2 reads it: null allocator fields select zlib's defaults.
    z_stream z_{};
};

asio::awaitable<void> writeEverything(mux::Stream* s, const Bytes* data) {
    auto [ec, n] = co_await asiox::writeAll(*s, asiox::ConstBuffers::of(asio::buffer(*data)));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, data->size());
}

// The server's view of the up leg: chunks, each opened as one record.
struct UpReader {
    bool gzip = false;
    std::map<std::uint64_t, std::size_t> dataBytes;
    std::size_t records = 0;
    // Ends at 0 or 1, because readUpLeg returns at the first chunk that is not one record.
    std::size_t bad = 0;
};

// Reads until `want` bytes of DATA payload have been seen; other frame types count as records but
// not towards that total. `next` survives between reads, so the inflater and the opener, which
// both carry state, see each chunk once and in order.
asio::awaitable<void> readUpLeg(asiox::TcpStream* leg, UpReader* out, std::size_t want) {
    ChunkSplitter splitter;
    ChunkInflater inflater;
    std::optional<secureconn::Opener> opener;
    std::size_t next = 0;  // next chunk to look at
    std::size_t total = 0;
    Bytes buf(65536);
    for (int reads = 0; reads < 100000 && total < want && !splitter.failed(); ++reads) {
        auto [ec, n] = co_await leg->readSome(asio::buffer(buf));
        if (ec) {
            ADD_FAILURE() << "up leg ended: " << ec.message();
            co_return;
        }
        splitter.add(std::span<const std::uint8_t>(buf.data(), n));
        for (; next < splitter.chunks.size(); ++next) {
            Bytes unit =
                out->gzip ? inflater.inflateChunk(splitter.chunks[next]) : splitter.chunks[next];
            if (!opener) {
                EXPECT_EQ(unit.size(), proto::SaltLen) << "the first chunk is the salt";
                secureconn::Salt salt{};
                // The size check above does not stop the coroutine, so the copy is limited to the
                // shorter of the two lengths.
                std::memcpy(salt.data(), unit.data(), std::min(unit.size(), salt.size()));
                opener.emplace(secureconn::Opener::create(psk, salt, proto::RoleUp).value());
                continue;
            }
            ++out->records;
            // A fixed-size span over fewer than HeaderLen bytes would be undefined behaviour, so a
            // short unit becomes an error result instead.
            auto length =
                unit.size() >= secureconn::HeaderLen
                    ? opener->openHeader(std::span<const std::uint8_t, secureconn::HeaderLen>(
                          unit.data(), secureconn::HeaderLen))
                    : boost::system::result<std::size_t>(error_code(asio::error::message_size));
            // The exact match catches both a chunk with several records and one with part of a
            // record. `length` is tested first because it may hold an error.
            if (!length || unit.size() != secureconn::HeaderLen + *length + secureconn::TagLen) {
                // Without the fix a chunk carries several records; from here on the nonces
                // no longer line up, so stop at the first such chunk.
                ++out->bad;
                ADD_FAILURE() << "chunk " << next << " of " << unit.size()
                              << " bytes is not one record";
                co_return;
            }
            // Covers payload and tag. Opening works in place, so afterwards the first *length
            // bytes are the plain frame that ParseFrame reads.
            std::span<std::uint8_t> sealed(unit.data() + secureconn::HeaderLen,
                                           *length + secureconn::TagLen);
            EXPECT_FALSE(opener->openPayload(sealed));
            auto parsed = proto::ParseFrame(sealed.first(*length));
            EXPECT_TRUE(parsed.has_value());
            if (!parsed) {
                co_return;
            }
            EXPECT_TRUE(parsed->rest.empty()) << "one frame per record";
            if (parsed->frame.Type == proto::FrameDATA) {
                out->dataBytes[parsed->frame.StreamID] += parsed->frame.Payload.size();
                total += parsed->frame.Payload.size();
            }
        }
    }
}

asio::awaitable<void> writeStreams(std::vector<std::unique_ptr<mux::Stream>>* streams,
                                   const Bytes* data) {
    using namespace asio::experimental::awaitable_operators;
    // All streams at once, so the pair's writer finds several frames waiting per write.
    co_await (writeEverything((*streams)[0].get(), data) &&
              writeEverything((*streams)[1].get(), data) &&
              writeEverything((*streams)[2].get(), data));
}

asio::awaitable<void> eachChunkOneRecord(bool gzip) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto upLink = co_await testing::tcpPair();
    auto downLink = co_await testing::tcpPair();

    std::unique_ptr<asiox::TcpStream> rawUp = std::move(upLink.client);
    // Taken before ownership moves into ChunkedConn. The stream stays at the same heap address, so
    // the BufferedReader refers to the stream that ChunkedConn owns.
    asiox::TcpStream* raw = rawUp.get();
    auto chunked = std::make_unique<ChunkedConn>(std::move(rawUp), asiox::BufferedReader(*raw));
    // Gzip is the outer layer: a write is compressed first and framed as a chunk second, so
    // readUpLeg splits chunks before inflating.
    mux::Leg up = gzip ? mux::Leg(std::make_shared<GzipConn>(std::move(chunked)))
                       : mux::Leg(std::move(chunked));
    mux::Leg down = std::move(downLink.client);

    auto writer = co_await secureconn::Writer::NewWriter(*up, psk, proto::RoleUp);
    // The test plays the server on the down leg. The salt has to be sent before NewReader is
    // awaited, since nothing else would supply it.
    const Bytes downSalt(proto::SaltLen, 0x5a);
    co_await asiox::writeAll(*downLink.server, asiox::ConstBuffers::of(asio::buffer(downSalt)));
    auto reader = co_await secureconn::Reader::NewReader(*down, psk, proto::RoleDown);
    auto pair = std::make_shared<mux::Pair>(ex, std::move(writer.value()),
                                            std::move(reader.value()), up, down, 0);
    pair->start();

    auto ctx = asiox::Context::background(ex);
    std::vector<std::unique_ptr<mux::Stream>> opened;
    for (int i = 0; i < streamCount; ++i) {
        opened.push_back((co_await pair->openStream(ctx, target())).value());
    }
    const Bytes data(streamBytes, 0x6b);
    UpReader seen;
    seen.gzip = gzip;
    // Writing and reading run together. The streams carry 3 * 307200 = 921600 bytes, and with
    // nobody draining the socket the writers could stall on full buffers.
    co_await (writeStreams(&opened, &data) &&
              readUpLeg(upLink.server.get(), &seen, streamCount * streamBytes));
    EXPECT_EQ(seen.bad, 0u);
    for (const auto& s : opened) {
        EXPECT_EQ(seen.dataBytes[s->id()], streamBytes) << "stream " << s->id();
    }
    // With one frame per record, no record carries more than MaxFramePayload bytes. A limit of
    // 16384, say, would demand at least 921600 / 16384 = 56 records, rounded down.
    EXPECT_GE(seen.records, streamCount * streamBytes / proto::MaxFramePayload);
    pair->close();
    co_await pair->wait();
}

TEST(RecordFraming, EveryChunkAfterTheSaltIsOneRecordHoweverThePairBatches) {
    testing::runCoro([] { return eachChunkOneRecord(false); });
}

TEST(RecordFraming, WithGzipEveryChunkAfterTheSaltInflatesToOneRecord) {
    testing::runCoro([] { return eachChunkOneRecord(true); });
}

}  // namespace
}  // namespace vantu::obfs
