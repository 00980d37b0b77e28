#include "obfs/gzip_conn.hpp"

#include "asiox/errors.hpp"
#include "obfs/errors.hpp"

#include <algorithm>
#include <iterator>

namespace vantu::obfs {
namespace {

// The gzip member header: magic, deflate, no flags, no time, "fast" extra flags (what a
// Huffman-only coder announces), Unix.
constexpr std::uint8_t gzipHeader[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03};
// Compressed bytes taken from the body per read: several chunks when the connection holds them.
constexpr std::size_t readChunk = 65536;

}  // namespace

GzipConn::GzipConn(std::unique_ptr<asiox::ByteStream> inner) : LayeredStream(std::move(inner)) {}

GzipConn::~GzipConn() = default;

error_code GzipConn::close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    return next_layer().close();
}

// Plain functions: the read or write coroutine is the only frame.
asio::awaitable<asiox::IoResult> GzipConn::readSome(asio::mutable_buffer b) {
    return gzipRead(b);
}

asio::awaitable<asiox::IoResult> GzipConn::writeSome(asiox::ConstBuffers b) {
    return gzipWrite(b);
}

error_code GzipConn::compress(const asiox::ConstBuffers& b, std::size_t& produced) {
    std::size_t header = 0;
    if (!deflater_) {
        deflater_ = std::make_unique<HuffmanDeflater>();
        header = sizeof gzipHeader;
    }
    const std::size_t need = produced + header + HuffmanDeflater::bound(b.size());
    if (out_.size() < need) {
        out_.resize(need);
    }
    if (header != 0) {
        std::copy(std::begin(gzipHeader), std::end(gzipHeader), out_.begin() + produced);
        produced += header;
    }
    produced += deflater_->compress(b, out_.data() + produced);
    return {};
}

asio::awaitable<asiox::IoResult> GzipConn::gzipWrite(asiox::ConstBuffers b) {
    if (closed_) {
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    if (writeErr_) {
        co_return asiox::IoResult{writeErr_, 0};
    }
    if (b.size() == 0) {
        co_return asiox::IoResult{error_code{}, 0};
    }
    std::size_t produced = 0;
    error_code ec = compress(b, produced);
    if (!ec) {
        auto [wec, n] = co_await asiox::writeAll(
            next_layer(), asiox::ConstBuffers::of(asio::buffer(out_.data(), produced)));
        (void)n;
        ec = wec;
    }
    if (ec) {
        writeErr_ = ec;
        co_return asiox::IoResult{ec, 0};
    }
    co_return asiox::IoResult{error_code{}, b.size()};
}

asio::awaitable<asiox::IoResult> GzipConn::writeUnits(std::span<const asio::const_buffer> units) {
    if (closed_) {
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    if (writeErr_) {
        co_return asiox::IoResult{writeErr_, 0};
    }
    std::size_t produced = 0;
    ends_.clear();
    for (const auto& u : units) {
        if (u.size() != 0) {
            if (auto ec = compress(asiox::ConstBuffers::of(u), produced)) {
                writeErr_ = ec;
                co_return asiox::IoResult{ec, 0};
            }
        }
        ends_.push_back(produced);  // an empty unit stays empty and sends nothing
    }
    // `out_` may have grown while compressing, so the pieces are taken afterwards.
    pieces_.clear();
    std::size_t start = 0;
    for (const std::size_t end : ends_) {
        pieces_.emplace_back(out_.data() + start, end - start);
        start = end;
    }
    auto [ec, written] = co_await next_layer().writeUnits(pieces_);
    if (ec) {
        writeErr_ = ec;
    }
    co_return asiox::IoResult{ec, written};
}

asio::awaitable<asiox::IoResult> GzipConn::gzipRead(asio::mutable_buffer b) {
    if (b.size() == 0) {
        co_return asiox::IoResult{closed_ ? error_code(asiox::Error::closed) : error_code{}, 0};
    }
    if (!inflater_ && !closed_ && !readErr_) {
        inflater_.reset(new inflate_state);  // the init below sets what it needs
        isal_inflate_init(inflater_.get());
        isal_gzip_header_init(&header_);  // name, comment and extra are skipped, not kept
        in_.resize(readChunk);
    }
    const auto outSize = static_cast<std::uint32_t>(std::min<std::size_t>(b.size(), 1u << 30));
    // Every round inflates, parses header bytes or reads more; the inflater always moves on
    // while it has both input and room for output.
    for (;;) {
        if (closed_) {
            co_return asiox::IoResult{asiox::Error::closed, 0};
        }
        if (readErr_) {
            co_return asiox::IoResult{readErr_, 0};
        }
        if (ended_) {
            co_return asiox::IoResult{asio::error::eof, 0};
        }
        inflate_state& st = *inflater_;
        if (headerDone_) {
            // Inflate before reading more: the inflater takes all input it is given and may
            // hold decoded bytes back for a caller with little room.
            st.next_out = static_cast<std::uint8_t*>(b.data());
            st.avail_out = outSize;
            const std::uint32_t inBefore = st.avail_in;
            const int rc = isal_inflate(&st);
            const std::size_t got = outSize - st.avail_out;
            if (rc < 0) {
                readErr_ = Error::errGzipData;
                continue;
            }
            if (st.block_state == ISAL_BLOCK_FINISH) {
                // The last block is done and handed out; what follows (the trailer) is not
                // read.
                ended_ = true;
            }
            if (got > 0) {
                co_return asiox::IoResult{error_code{}, got};
            }
            if (ended_) {
                continue;
            }
            if (st.avail_in != 0) {
                if (st.avail_in == inBefore) {
                    readErr_ = Error::errGzipData;
                }
                continue;
            }
        } else if (st.avail_in != 0) {
            // The header parser keeps what it has seen of a header cut across reads.
            const int rc = isal_read_gzip_header(&st, &header_);
            if (rc == ISAL_DECOMP_OK) {
                headerDone_ = true;
                st.crc_flag = ISAL_DEFLATE;  // raw deflate from here on, no checksum
            } else if (rc != ISAL_END_INPUT) {
                readErr_ = Error::errGzipHeader;
            }
            continue;
        }
        auto [ec, n] = co_await next_layer().readSome(asio::buffer(in_));
        if (n == 0) {
            // A body that ends before any gzip byte is a plain end of stream; one that ends
            // inside the gzip data is cut short.
            readErr_ = ec == asio::error::eof && sawInput_ ? error_code(asiox::Error::unexpectedEOF)
                       : ec                                ? ec
                            : error_code(asiox::Error::unexpectedEOF);
            continue;
        }
        sawInput_ = true;
        st.next_in = in_.data();
        st.avail_in = static_cast<std::uint32_t>(n);
    }
}

}  // namespace vantu::obfs
