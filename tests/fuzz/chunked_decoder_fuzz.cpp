// Chunked body decoder: decode the input whole and in small pieces with a small output limit;
// both must agree on the payload, on the end of the body and on refusal, and every output must
// stay inside its input.
#include "obfs/chunked_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

struct Result {
    std::string payload;
    bool failed = false;
    bool done = false;
};

Result decode(std::span<const std::uint8_t> in, std::size_t piece, std::size_t maxData) {
    vantu::obfs::ChunkedDecoder d;
    Result r;
    std::size_t pos = 0;
    std::size_t avail = 0;
    // Each round takes bytes or adds one piece; the bound is belt and braces.
    for (std::size_t round = 0; round <= 4 * in.size() + 4; ++round) {
        avail = std::min(in.size(), avail + piece);
        const auto window = in.subspan(pos, avail - pos);
        const auto out = d.decode(window, maxData);
        if (out.consumed > window.size() || out.dataLen > maxData ||
            out.dataOffset + out.dataLen > out.consumed) {
            std::abort();
        }
        if (out.ec) {
            r.failed = true;
            break;
        }
        r.payload.append(reinterpret_cast<const char*>(window.data() + out.dataOffset),
                         out.dataLen);
        pos += out.consumed;
        if (d.done() || (avail == in.size() && out.consumed == 0)) {
            break;
        }
    }
    r.done = d.done();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 7;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    const Result whole = decode(in, in.size() + 1, in.size() + 1);
    const Result pieces = decode(in, piece, 3);
    if (whole.failed != pieces.failed || whole.done != pieces.done) {
        std::abort();
    }
    if (!whole.failed && whole.payload != pieces.payload) {
        std::abort();
    }
    return 0;
}
