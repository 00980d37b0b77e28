/*
 * Turns a byte stream into a one-way sequence of sealed records that follow a salt. On the sending
 * side `Append` seals into a buffer and notes where each record ends, and `Flush` or `TryFlush`
 * hands those ranges to the stream as separate units. On the receiving side `ReadRecord` asks
 * `fill` for a header, learns the payload's length from it and asks for the rest. Both ends derive
 * the key from the same salt, and records have to be opened in the order they were sealed.
 */
#include "secureconn/secureconn.hpp"

#include "asiox/errors.hpp"
#include "secureconn/errors.hpp"

#include <boost/asio/error.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace vantu::secureconn {

using asiox::use_nothrow;

namespace {

// Large enough for the biggest record plus whatever follows it in the same read.
constexpr std::size_t readBufferSize = 2 * MaxRecordLen;

}  // namespace

Writer::Writer(asiox::ByteStream& w, Sealer s, const Salt& salt)
    : w_(&w), sealer_(std::move(s)), salt_(salt) {}

asio::awaitable<boost::system::result<Writer>> Writer::NewWriter(asiox::ByteStream& w,
                                                                 std::span<const std::uint8_t> psk,
                                                                 proto::Role dir) {
    Salt salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        co_return Error::errCrypto;
    }
    auto sealer = Sealer::create(psk, salt, dir);
    if (!sealer) {
        co_return sealer.error();
    }
    // Sent only once the sealer exists, so a failed setup puts nothing on the wire.
    auto [ec, n] = co_await asiox::writeAll(w, asiox::ConstBuffers::of(asio::buffer(salt)));
    if (ec) {
        co_return ec;
    }
    co_return Writer(w, std::move(*sealer), salt);
}

error_code Writer::Append(std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t n = 0;
    for (const auto& p : pieces) {
        n += p.size();
    }
    // Checked before the buffer or the sealer is touched, which is how a refused record leaves
    // both as they were.
    if (n > proto::MaxRecordPayload) {
        return Error::ErrRecordTooLarge;
    }
    const std::size_t need = pending_ + n + RecordOverhead;
    // At least doubles, so a burst of appends seldom copies old bytes. Growing may move the
    // buffer; that is why `ends_` holds offsets and pointers are made only when flushing.
    if (out_.size() < need) {
        out_.resize(std::max({need, out_.size() * 2, std::size_t{proto::MaxFramePayload + 64}}));
    }
    auto sealed = sealer_.seal(pieces, out_.data() + pending_);
    if (!sealed) {
        return sealed.error();
    }
    // Moved only after a successful seal: the next record overwrites whatever a failed one left
    // here.
    pending_ += *sealed;
    ends_.push_back(pending_);
    return {};
}

// With `sent_` 10 and `ends_` {30, 50} the units are bytes 10 to 30 and 30 to 50; the first is the
// remainder of a record already partly written.
void Writer::pendingUnits() {
    units_.clear();
    std::size_t start = sent_;
    for (const std::size_t end : ends_) {
        units_.emplace_back(out_.data() + start, end - start);
        start = end;
    }
}

error_code Writer::TryFlush(std::size_t& whole) {
    whole = 0;
    if (Pending() == 0) {
        return {};
    }
    pendingUnits();
    auto written = w_->tryWriteUnits(units_);
    // No value means the stream took nothing; that is no error, and the records wait for `Flush`.
    if (!written) {
        return {};
    }
    auto [ec, n] = *written;
    sent_ += n;
    // With `ends_` {30, 50, 90} and `sent_` 60, two records are whole and {90} remains, so the
    // next write resumes inside the third.
    while (whole < ends_.size() && ends_[whole] <= sent_) {
        ++whole;
    }
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(whole));
    // The offsets go back to 0 only when nothing is left, because remaining ends still count from
    // the front of `out_`.
    if (ends_.empty()) {
        pending_ = 0;
        sent_ = 0;
    }
    return ec;
}

asio::awaitable<error_code> Writer::Flush(std::size_t* whole) {
    if (whole != nullptr) {
        *whole = 0;
    }
    if (Pending() == 0) {
        co_return error_code{};
    }
    // The marks are reset before the wait, while the stream still reads the bytes in `out_`
    // through `units_`. Nothing may be appended until the write ends, since the next record is
    // sealed at offset 0. After a failure nothing is pending any more.
    pendingUnits();
    pending_ = 0;
    sent_ = 0;
    ends_.clear();
    auto [ec, written] = co_await w_->writeUnits(units_);
    if (whole != nullptr) {
        *whole = written;
    }
    co_return ec;
}

asio::awaitable<error_code> Writer::WriteRecord(
    std::span<const std::span<const std::uint8_t>> pieces) {
    if (auto ec = Append(pieces)) {
        co_return ec;
    }
    // Records left pending by earlier appends go out too, ahead of this one.
    co_return co_await Flush();
}

asio::awaitable<error_code> Writer::WriteRecord(std::span<const std::uint8_t> payload) {
    const std::span<const std::uint8_t> one[] = {payload};
    co_return co_await WriteRecord(std::span<const std::span<const std::uint8_t>>(one));
}

Reader::Reader(asiox::ByteStream& r, Opener o, const Salt& salt, std::vector<std::uint8_t> buf,
               std::size_t start, std::size_t end)
    : r_(&r), opener_(std::move(o)), salt_(salt), buf_(std::move(buf)), start_(start), end_(end) {}

asio::awaitable<boost::system::result<Reader>> Reader::NewReader(asiox::ByteStream& r,
                                                                 std::span<const std::uint8_t> psk,
                                                                 proto::Role dir) {
    // Whatever arrives after the salt already belongs to the first records: keep it.
    std::vector<std::uint8_t> buf(readBufferSize);
    std::size_t end = 0;
    while (end < proto::SaltLen) {
        auto [ec, n] = co_await r.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                  use_nothrow);
        // Counted before the error is looked at, since a read can bring both; an error that comes
        // with a complete salt is dropped.
        end += n;
        if (ec) {
            if (ec == asio::error::eof && end > 0 && end < proto::SaltLen) {
                co_return asiox::Error::unexpectedEOF;
            }
            if (end < proto::SaltLen) {
                co_return ec;
            }
        }
    }
    Salt salt{};
    std::memcpy(salt.data(), buf.data(), salt.size());
    auto opener = Opener::create(psk, salt, dir);
    if (!opener) {
        co_return opener.error();
    }
    co_return Reader(r, std::move(*opener), salt, std::move(buf), proto::SaltLen, end);
}

// On success at least `need` unread bytes lie in one piece from `start_`, possibly more. `need`
// must not exceed the buffer's size.
asio::awaitable<error_code> Reader::fill(std::size_t need) {
    if (end_ - start_ >= need) {
        co_return error_code{};
    }
    // With a buffer of 100, `start_` 80, `end_` 95 and `need` 30, only 20 bytes fit behind
    // `start_`, so the 15 unread ones move to the front and reading goes on at 15.
    if (buf_.size() - start_ < need) {
        // Move the partial record to the front so that the whole record fits.
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ - start_ < need) {
        auto [ec, n] = co_await r_->readSome(asio::buffer(buf_.data() + end_, buf_.size() - end_));
        end_ += n;
        if (ec && end_ - start_ < need) {
            co_return ec;
        }
    }
    co_return error_code{};
}

asio::awaitable<boost::system::result<std::span<const std::uint8_t>>> Reader::ReadRecord() {
    if (start_ == end_) {
        start_ = end_ = 0;  // reads land at the front while the buffer runs empty
    }
    const error_code headerRead = co_await fill(HeaderLen);
    if (headerRead) {
        co_return headerRead;
    }
    auto length = opener_.openHeader(
        std::span<const std::uint8_t, HeaderLen>(buf_.data() + start_, HeaderLen));
    if (!length) {
        co_return length.error();
    }
    // The header is given up first, so a move inside `fill` carries payload bytes only.
    start_ += HeaderLen;
    const std::size_t sealedLen = *length + TagLen;
    const error_code payloadRead = co_await fill(sealedLen);
    if (payloadRead) {
        co_return payloadRead;
    }
    // The address is taken after `fill`, which may have moved the bytes. The plaintext replaces
    // the ciphertext in place, and the returned view leaves out the tag behind it.
    std::span<std::uint8_t> sealed(buf_.data() + start_, sealedLen);
    if (auto ec = opener_.openPayload(sealed)) {
        co_return ec;
    }
    start_ += sealedLen;
    co_return std::span<const std::uint8_t>(sealed.data(), *length);
}

}  // namespace vantu::secureconn
