#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantu::obfs {

/// Decoder of the chunked transfer coding of an HTTP/1.1 body: chunk-size lines (hexadecimal,
/// optional extensions, CR LF), chunk data followed by CR LF, a last chunk of size 0, optional
/// trailer lines and a final empty line. Bare LF line ends are refused; size and trailer lines
/// are limited to `maxLineLen` bytes and sizes to 16 hexadecimal digits.
///
/// Sans-io: it takes bytes and points at the data inside them, so the connection layer can
/// copy chunk data straight to the reader, or read it directly into the reader's buffer.
class ChunkedDecoder {
public:
    static constexpr std::size_t maxLineLen = 4096;

    struct Output {
        /// Bytes taken from the front of the input, data included.
        std::size_t consumed = 0;
        /// Chunk data found: `input[dataOffset, dataOffset + dataLen)`.
        std::size_t dataOffset = 0;
        std::size_t dataLen = 0;
        /// "obfs: malformed chunked encoding" once the framing is broken; sticky.
        boost::system::error_code ec;
    };

    /// Takes framing bytes from the front of `in` until chunk data is reached, then at most
    /// `maxData` bytes of data. Stops at the end of the body without consuming what follows.
    Output decode(std::span<const std::uint8_t> in, std::size_t maxData);

    /// True once the last chunk and the trailer section have been read.
    bool done() const { return state_ == State::done; }
    /// Chunk data that may be taken without framing right now (0 outside chunk data).
    std::uint64_t dataLeft() const { return state_ == State::data ? left_ : 0; }
    /// Takes `n` <= `dataLeft()` bytes of data that the caller read on its own.
    void skipData(std::uint64_t n);

private:
    enum class State {
        sizeStart,
        size,
        sizeSpace,
        extension,
        sizeLF,
        data,
        dataCR,
        dataLF,
        trailerStart,
        trailerLine,
        trailerLF,
        finalLF,
        done,
        failed,
    };

    bool step(std::uint8_t c);

    State state_ = State::sizeStart;
    std::uint64_t left_ = 0;
    unsigned digits_ = 0;
    std::size_t lineLen_ = 0;
};

}  // namespace vantu::obfs
