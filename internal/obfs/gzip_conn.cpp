#include "obfs/gzip_conn.hpp"

#include "asiox/errors.hpp"
#include "obfs/errors.hpp"

#include <limits>

namespace vantu::obfs {
namespace {

// windowBits 15 plus 16: gzip header instead of the zlib one.
constexpr int gzipWindowBits = 15 + 16;
constexpr int memLevel = 8;
constexpr std::size_t readChunk = 16384;

}  // namespace

GzipConn::GzipConn(std::unique_ptr<asiox::ByteStream> inner) : inner_(std::move(inner)) {}

GzipConn::~GzipConn() {
    if (deflating_) {
        deflateEnd(&deflater_);
    }
    if (inflating_) {
        inflateEnd(&inflater_);
    }
}

error_code GzipConn::close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    return inner_->close();
}

void GzipConn::readSomeImpl(asio::mutable_buffer b, asiox::IoHandler h) {
    asiox::completeWith(get_executor(), gzipRead(b), std::move(h));
}

void GzipConn::writeSomeImpl(const asiox::ConstBuffers& b, asiox::IoHandler h) {
    asiox::completeWith(get_executor(), gzipWrite(b), std::move(h));
}

error_code GzipConn::compress(const asiox::ConstBuffers& b, std::size_t& produced) {
    if (!deflating_) {
        const int rc = deflateInit2(&deflater_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits,
                                    memLevel, Z_HUFFMAN_ONLY);
        if (rc != Z_OK) {
            return Error::errGzipSetup;
        }
        deflating_ = true;
    }
    const std::size_t total = b.size();
    // Huffman coding of one write, plus the sync-flush marker and, the first time, the header.
    const std::size_t bound = produced + deflateBound(&deflater_, static_cast<uLong>(total)) + 64;
    if (out_.size() < bound) {
        out_.resize(bound);
    }
    for (std::size_t i = 0; i < b.count; ++i) {
        const bool last = i + 1 == b.count;
        deflater_.next_in = static_cast<Bytef*>(const_cast<void*>(b.items[i].data()));
        deflater_.avail_in = static_cast<uInt>(b.items[i].size());
        // Growth is rare: the bound above covers any input; the loop is for safety.
        for (int round = 0; round < 64; ++round) {
            if (produced == out_.size()) {
                out_.resize(out_.size() * 2);
            }
            deflater_.next_out = out_.data() + produced;
            deflater_.avail_out = static_cast<uInt>(out_.size() - produced);
            const int rc = deflate(&deflater_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            produced = out_.size() - deflater_.avail_out;
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return Error::errGzipData;
            }
            if (deflater_.avail_in == 0 && deflater_.avail_out != 0) {
                break;
            }
        }
        if (deflater_.avail_in != 0) {
            return Error::errGzipData;
        }
    }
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
            *inner_, asiox::ConstBuffers::of(asio::buffer(out_.data(), produced)));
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
    auto [ec, written] = co_await inner_->writeUnits(pieces_);
    if (ec) {
        writeErr_ = ec;
    }
    co_return asiox::IoResult{ec, written};
}

asio::awaitable<asiox::IoResult> GzipConn::gzipRead(asio::mutable_buffer b) {
    if (!inflating_ && !closed_ && !readErr_) {
        if (inflateInit2(&inflater_, gzipWindowBits) != Z_OK ||
            inflateGetHeader(&inflater_, &header_) != Z_OK) {
            readErr_ = Error::errGzipSetup;
        } else {
            inflating_ = true;
            in_.resize(readChunk);
        }
    }
    const auto outSize =
        static_cast<uInt>(std::min<std::size_t>(b.size(), std::numeric_limits<uInt>::max()));
    // Every round inflates buffered input or reads more; inflate always moves on while it
    // has both input and room for output.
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
        if (inflater_.avail_in == 0) {
            auto [ec, n] = co_await inner_->readSome(asio::buffer(in_));
            if (n == 0) {
                // A body that ends before any gzip byte is a plain end of stream; one that ends
                // inside the gzip data is cut short.
                readErr_ = ec == asio::error::eof && sawInput_
                               ? error_code(asiox::Error::unexpectedEOF)
                           : ec ? ec
                                : error_code(asiox::Error::unexpectedEOF);
                continue;
            }
            sawInput_ = true;
            inflater_.next_in = in_.data();
            inflater_.avail_in = static_cast<uInt>(n);
        }
        inflater_.next_out = static_cast<Bytef*>(b.data());
        inflater_.avail_out = outSize;
        const uInt inBefore = inflater_.avail_in;
        const int rc = inflate(&inflater_, Z_NO_FLUSH);
        const std::size_t got = outSize - inflater_.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            readErr_ = header_.done == 1 ? Error::errGzipData : Error::errGzipHeader;
            continue;
        } else if (got == 0 && inflater_.avail_in == inBefore) {
            readErr_ = Error::errGzipData;
            continue;
        }
        if (got > 0) {
            co_return asiox::IoResult{error_code{}, got};
        }
    }
}

}  // namespace vantu::obfs
