#pragma once

#include "asiox/layered_stream.hpp"
#include "obfs/huffman_deflate.hpp"

#include <cstdint>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <vector>

namespace vantu::obfs {

/// Gzip encoding of both directions of a chunked leg.
///
/// The writer is made on the first non-empty write: Huffman-only deflate (no string
/// matching, `HuffmanDeflater`) in gzip framing, and a sync flush after every write, so each
/// write leaves as one chunk holding everything written so far. A write of nothing writes
/// nothing. No trailer is ever written. The reader is made on the first read and expects the
/// gzip header first; it reads any deflate data (stored, fixed and dynamic blocks, string
/// matches, flushes anywhere). As no trailer ever comes to check it, the reader keeps no
/// checksum of what it inflates. Both compress and decompress through buffers that are kept
/// for the life of the connection.
///
/// Closing closes the inner connection only. Deadlines and the local address are the inner
/// connection's.
///
/// Thread safety: one reading and one writing task; the writer is touched only by writes,
/// the reader only by reads.
class GzipConn final : public asiox::LayeredStream<> {
public:
    explicit GzipConn(std::unique_ptr<asiox::ByteStream> inner);
    ~GzipConn() override;
    GzipConn(const GzipConn&) = delete;
    GzipConn& operator=(const GzipConn&) = delete;

    asio::awaitable<asiox::IoResult> readSome(asio::mutable_buffer b) override;
    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override;
    /// Compresses and sync-flushes every unit on its own and hands the results on as units,
    /// so each leaves as a chunk of its own, all in one write.
    asio::awaitable<asiox::IoResult> writeUnits(std::span<const asio::const_buffer> units) override;
    error_code close() override;

private:
    asio::awaitable<asiox::IoResult> gzipWrite(asiox::ConstBuffers b);
    asio::awaitable<asiox::IoResult> gzipRead(asio::mutable_buffer b);
    /// Compresses `b` and sync-flushes, appending to `out_` from `produced` on.
    error_code compress(const asiox::ConstBuffers& b, std::size_t& produced);

    bool closed_ = false;

    std::unique_ptr<HuffmanDeflater> deflater_;  // made on the first write
    error_code writeErr_;
    std::vector<std::uint8_t> out_;  // compressed bytes of one write
    std::vector<std::size_t> ends_;  // where each unit's compressed bytes end in `out_`
    std::vector<asio::const_buffer> pieces_;

    // The inflater's state holds its window, some 50 KiB, so it is made on the first read.
    std::unique_ptr<inflate_state> inflater_;
    isal_gzip_header header_{};
    bool headerDone_ = false;
    bool sawInput_ = false;
    bool ended_ = false;
    error_code readErr_;
    std::vector<std::uint8_t> in_;  // compressed bytes read but not yet inflated
};

}  // namespace vantu::obfs
