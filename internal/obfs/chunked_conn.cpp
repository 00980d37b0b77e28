#include "obfs/chunked_conn.hpp"

#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "obfs/errors.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vantu::obfs {
namespace {

constexpr char crlf[] = {'\r', '\n'};
constexpr char lastChunk[] = {'0', '\r', '\n', '\r', '\n'};

}  // namespace

ChunkedConn::ChunkedConn(std::unique_ptr<asiox::ByteStream> raw, asiox::BufferedReader reader)
    : LayeredStream(std::move(raw)), s_(std::make_shared<Shared>()), reader_(std::move(reader)) {
    s_->raw = nextOwner();
}

ChunkedConn::~ChunkedConn() {
    if (!closed_) {
        // Dropped without close: nothing can be awaited here, so no marker either.
        next_layer().close();
    }
}

void ChunkedConn::setReadDeadline(asiox::TimePoint t) {
    if (!closed_) {
        next_layer().setReadDeadline(t);
    }
}

void ChunkedConn::setWriteDeadline(asiox::TimePoint t) {
    if (!closed_) {
        next_layer().setWriteDeadline(t);
    }
}

error_code ChunkedConn::shutdownSend() {
    if (closed_) {
        return asiox::Error::closed;
    }
    return next_layer().shutdownSend();
}

error_code ChunkedConn::close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    // The close step reports errors as values and is over within the marker's deadline; an
    // exception out of it is a programming error.
    asio::co_spawn(next_layer().get_executor(), finishClose(s_), asiox::Rethrow());
    return {};
}

asio::awaitable<void> ChunkedConn::finishClose(std::shared_ptr<Shared> s) {
    const asiox::TimePoint deadline = asiox::Clock::now() + closeMarkerTimeout;
    s->raw->setWriteDeadline(deadline);
    // A chunk still being written ends by the same deadline at the latest.
    for (int round = 0; s->writing && round < 16; ++round) {
        const asiox::WakeReason woke =
            co_await asiox::waitAny(asiox::Sources(&s->writeIdle), deadline);
        if (woke != asiox::WakeReason::woken) {
            break;
        }
    }
    if (!s->writing) {
        auto [ignored, n] =
            co_await asiox::writeAll(*s->raw, asiox::ConstBuffers::of(asio::buffer(lastChunk)));
        (void)ignored;
        (void)n;
    }
    s->raw->close();
}

// Plain functions: the read or write coroutine is the only frame.
asio::awaitable<asiox::IoResult> ChunkedConn::readSome(asio::mutable_buffer b) {
    return readChunked(b);
}

asio::awaitable<asiox::IoResult> ChunkedConn::writeSome(asiox::ConstBuffers b) {
    return writeChunk(b);
}

asio::awaitable<asiox::IoResult> ChunkedConn::readChunked(asio::mutable_buffer b) {
    if (b.size() == 0) {
        co_return asiox::IoResult{closed_ ? error_code(asiox::Error::closed) : error_code{}, 0};
    }
    // Every round consumes buffered bytes or reads more, so the loop always moves on.
    for (;;) {
        if (closed_) {
            co_return asiox::IoResult{asiox::Error::closed, 0};
        }
        if (readErr_) {
            co_return asiox::IoResult{readErr_, 0};
        }
        if (decoder_.done()) {
            co_return asiox::IoResult{asio::error::eof, 0};
        }
        const auto in = reader_.buffered();
        if (!in.empty()) {
            const auto out = decoder_.decode(in, b.size());
            reader_.consume(out.consumed);
            if (out.ec) {
                readErr_ = out.ec;
                continue;
            }
            if (out.dataLen > 0) {
                std::memcpy(b.data(), in.data() + out.dataOffset, out.dataLen);
                co_return asiox::IoResult{error_code{}, out.dataLen};
            }
            continue;
        }
        if (b.size() >= asiox::BufferedReader::ReadSize) {
            // A large read takes whatever the connection holds, several chunks at once, straight
            // into the caller's buffer, and the framing is taken out there: one system call
            // for many chunks, and no copy through the buffer in front of the connection.
            auto [ec, n] = co_await s_->raw->readSome(b);
            if (n == 0) {
                readErr_ = ec == asio::error::eof ? error_code(asiox::Error::unexpectedEOF) : ec;
                continue;
            }
            const std::size_t data = unframe(static_cast<std::uint8_t*>(b.data()), n);
            if (data > 0) {
                co_return asiox::IoResult{error_code{}, data};
            }
            continue;
        }
        const error_code ec = co_await reader_.fill();
        if (ec) {
            // The body must end with its last chunk; a bare end of input cuts it short.
            readErr_ = ec == asio::error::eof ? error_code(asiox::Error::unexpectedEOF) : ec;
        }
    }
}

std::size_t ChunkedConn::unframe(std::uint8_t* p, std::size_t n) {
    std::size_t kept = 0;
    std::size_t at = 0;
    // Bytes after the end of the body are left where they are and never handed out.
    while (at < n && !decoder_.done()) {
        const auto out = decoder_.decode(std::span<const std::uint8_t>(p + at, n - at), n - at);
        if (out.dataLen > 0) {
            std::memmove(p + kept, p + at + out.dataOffset, out.dataLen);
            kept += out.dataLen;
        }
        at += out.consumed;
        if (out.ec) {
            // The data before the fault is handed out first; the error comes with the next read.
            readErr_ = out.ec;
            break;
        }
        if (out.consumed == 0) {
            break;
        }
    }
    return kept;
}

asio::awaitable<asiox::IoResult> ChunkedConn::writeChunk(asiox::ConstBuffers b) {
    if (closed_) {
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    if (writeErr_) {
        co_return asiox::IoResult{writeErr_, 0};
    }
    const std::size_t n = b.size();
    if (n == 0) {
        co_return asiox::IoResult{error_code{}, 0};
    }
    auto [end, ignored] = std::to_chars(sizeLine_.data(), sizeLine_.data() + 16, n, 16);
    (void)ignored;
    *end++ = '\r';
    *end++ = '\n';
    const asio::const_buffer sizeLine(sizeLine_.data(),
                                      static_cast<std::size_t>(end - sizeLine_.data()));

    asiox::ConstBuffers out;
    out.items[out.count++] = sizeLine;
    if (b.count + 2 <= asiox::ConstBuffers::max) {
        for (const auto& piece : b) {
            out.items[out.count++] = piece;
        }
    } else {
        joined_.resize(n);
        asio::buffer_copy(asio::buffer(joined_), b);
        out.items[out.count++] = asio::buffer(joined_);
    }
    out.items[out.count++] = asio::buffer(crlf);

    s_->writing = true;
    auto [ec, written] = co_await asiox::writeAll(next_layer(), out);
    (void)written;
    s_->writing = false;
    s_->writeIdle.notifyAll();
    if (ec) {
        writeErr_ = ec;
        co_return asiox::IoResult{ec, 0};
    }
    co_return asiox::IoResult{error_code{}, n};
}

asio::awaitable<asiox::IoResult> ChunkedConn::writeUnits(
    std::span<const asio::const_buffer> units) {
    if (closed_) {
        co_return asiox::IoResult{asiox::Error::closed, 0};
    }
    if (writeErr_) {
        co_return asiox::IoResult{writeErr_, 0};
    }
    // Each unit's size line goes in front of it, with the CR LF that ends the chunk before;
    // the last CR LF follows on its own.
    constexpr std::size_t lineRoom = 2 + 16 + 2;
    sizeLines_.resize(units.size() * lineRoom + 2);
    pieces_.clear();
    char* line = sizeLines_.data();
    for (const auto& u : units) {
        if (u.size() == 0) {
            continue;  // an empty chunk would end the body
        }
        char* start = line;
        if (!pieces_.empty()) {
            *line++ = '\r';
            *line++ = '\n';
        }
        line = std::to_chars(line, line + 16, u.size(), 16).ptr;
        *line++ = '\r';
        *line++ = '\n';
        pieces_.emplace_back(start, static_cast<std::size_t>(line - start));
        pieces_.push_back(u);
    }
    if (pieces_.empty()) {
        co_return asiox::IoResult{error_code{}, units.size()};
    }
    pieces_.emplace_back(crlf, sizeof crlf);

    s_->writing = true;
    auto [ec, written] = co_await next_layer().writeUnits(pieces_);
    s_->writing = false;
    s_->writeIdle.notifyAll();
    if (!ec) {
        co_return asiox::IoResult{error_code{}, units.size()};
    }
    writeErr_ = ec;
    // A unit went out whole once its data piece did (the odd pieces carry the units).
    std::size_t whole = 0;
    std::size_t piece = 1;
    for (const auto& u : units) {
        if (u.size() != 0) {
            if (piece >= written) {
                break;
            }
            piece += 2;
        }
        ++whole;
    }
    co_return asiox::IoResult{ec, whole};
}

}  // namespace vantu::obfs
