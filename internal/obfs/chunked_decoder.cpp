/*
 * Separates chunk data from its framing with a state machine that can stop after any byte and
 * resume with the next input. decode() feeds framing bytes to step() one at a time; once a size
 * line leaves the state at data, it reports a run of payload by offset and length instead of
 * copying it. skipData() counts that run off and moves on to the closing CR LF.
 */
#include "obfs/chunked_decoder.hpp"

#include "obfs/errors.hpp"
#include "textx/hex.hpp"

#include <algorithm>

namespace vantu::obfs {
namespace {

bool isSpace(std::uint8_t c) {
    return c == ' ' || c == '\t';
}

}  // namespace

void ChunkedDecoder::skipData(std::uint64_t n) {
    left_ -= std::min(n, dataLeft());
    if (state_ == State::data && left_ == 0) {
        state_ = State::dataCR;
    }
}

// Feeds one framing byte; false when the framing is broken.
bool ChunkedDecoder::step(std::uint8_t c) {
    // The count includes the CR but not the LF, and starts again at each line end.
    if (c != '\n' && ++lineLen_ > maxLineLen) {
        return false;
    }
    switch (state_) {
        case State::sizeStart:
        case State::size: {
            const int v = textx::hexValue(static_cast<char>(c));
            if (v >= 0) {
                // Sixteen digits fill 64 bits, so the shift below cannot lose any; leading zeros
                // count too.
                if (++digits_ > 16) {
                    return false;
                }
                // For "1a" this gives 1, then 1 * 16 + 10 = 26.
                left_ = (left_ << 4) | static_cast<std::uint64_t>(v);
                state_ = State::size;
                return true;
            }
            if (state_ == State::sizeStart) {
                return false;
            }
            [[fallthrough]];
        }
        // A size with at least one digit also ends here. Digits are refused after a blank, so "1
        // a" fails.
        case State::sizeSpace:
            if (isSpace(c)) {
                state_ = State::sizeSpace;
            } else if (c == ';') {
                state_ = State::extension;
            } else if (c == '\r') {
                state_ = State::sizeLF;
            } else {
                return false;
            }
            return true;
        case State::extension:
            if (c == '\r') {
                state_ = State::sizeLF;
                return true;
            }
            return c != '\n';
        case State::sizeLF:
            if (c != '\n') {
                return false;
            }
            lineLen_ = 0;
            digits_ = 0;
            state_ = left_ == 0 ? State::trailerStart : State::data;
            return true;
        case State::dataCR:
            // Set before the check; on a mismatch decode() replaces it with failed.
            state_ = State::dataLF;
            return c == '\r';
        case State::dataLF:
            lineLen_ = 0;
            state_ = State::sizeStart;
            return c == '\n';
        case State::trailerStart:
            if (c == '\r') {
                state_ = State::finalLF;
                return true;
            }
            state_ = State::trailerLine;
            return c != '\n';
        case State::trailerLine:
            if (c == '\r') {
                state_ = State::trailerLF;
                return true;
            }
            return c != '\n';
        case State::trailerLF:
            lineLen_ = 0;
            state_ = State::trailerStart;
            return c == '\n';
        case State::finalLF:
            state_ = State::done;
            return c == '\n';
        case State::data:
        case State::done:
        case State::failed:
            break;
    }
    return false;
}

ChunkedDecoder::Output ChunkedDecoder::decode(std::span<const std::uint8_t> in,
                                              std::size_t maxData) {
    Output out;
    if (state_ == State::failed) {
        out.ec = Error::errMalformedChunk;
        return out;
    }
    std::size_t i = 0;
    while (i < in.size()) {
        if (state_ == State::done) {
            break;
        }
        if (state_ == State::data) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(left_, std::min(in.size() - i, maxData)));
            // No room for data: stop without consuming any, and leave the state for the next call.
            if (n == 0) {
                break;
            }
            out.dataOffset = i;
            out.dataLen = n;
            i += n;
            skipData(n);
            // One call reports one run, so callers loop. "3", CR LF, "abc" with maxData 2 gives
            // consumed 5, dataOffset 3, dataLen 2, and one byte left for the next call.
            break;
        }
        if (!step(in[i++])) {
            state_ = State::failed;
            out.ec = Error::errMalformedChunk;
            break;
        }
    }
    out.consumed = i;
    return out;
}

}  // namespace vantu::obfs
