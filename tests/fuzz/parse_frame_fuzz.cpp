// Frame decoder: parse every frame of the input, re-encode each one and check that it parses
// back to the same values.
#include "proto/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::proto;
    std::span<const std::uint8_t> rest(data, size);
    std::vector<std::uint8_t> again;
    // Every frame takes at least 5 bytes, so the loop ends; the bound is belt and braces.
    for (std::size_t i = 0; i <= size && !rest.empty(); ++i) {
        auto r = ParseFrame(rest);
        if (!r) {
            break;
        }
        const Frame& f = r->frame;
        if (f.Payload.size() > MaxFramePayload || r->rest.size() >= rest.size()) {
            std::abort();
        }
        again.clear();
        if (f.Append(again)) {
            std::abort();
        }
        // The encoder writes the shortest id form, so it never grows past the parsed bytes.
        if (again.size() > rest.size() - r->rest.size() || again.size() != f.EncodedLen()) {
            std::abort();
        }
        auto back = ParseFrame(again);
        if (!back || !back->rest.empty() || back->frame.StreamID != f.StreamID ||
            back->frame.Type != f.Type || back->frame.Flags != f.Flags ||
            !std::ranges::equal(back->frame.Payload, f.Payload)) {
            std::abort();
        }
        rest = r->rest;
    }
    return 0;
}
