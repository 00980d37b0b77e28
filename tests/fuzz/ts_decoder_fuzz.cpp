// Transport-stream segment decoder: any input is either refused or decodes to a non-empty
// payload within the chunk limit that is no longer than the input; what the encoder makes of
// that payload decodes back to it.
#include "video/protocol.hpp"
#include "video/ts.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const auto out = vantu::video::decodeTS(in);
    if (!out) {
        return 0;
    }
    if (out->empty() || out->size() > vantu::video::chunkLimit || out->size() > size) {
        std::abort();
    }
    const auto again = vantu::video::decodeTS(vantu::video::encodeTS(*out));
    if (!again || *again != *out) {
        std::abort();
    }
    return 0;
}
