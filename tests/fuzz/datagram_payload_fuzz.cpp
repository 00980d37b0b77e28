// Datagram frame payloads on arbitrary bytes: a payload either fails or parses into an
// address with a port and at most the datagram limit of bytes at the end of the input; the
// payload built again from those parses to the same address and bytes.
#include "mux/datagram.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::mux;
    const std::span<const std::uint8_t> in(data, size);
    auto view = ParseDatagramPayload(in);
    if (!view) {
        return 0;
    }
    if (view->addr.Port == 0 || view->data.size() > MaxDatagramPayload ||
        view->data.data() + view->data.size() != data + size) {
        std::abort();
    }
    std::vector<std::uint8_t> again;
    if (AppendDatagramPayload(again, view->addr, view->data)) {
        std::abort();
    }
    auto back = ParseDatagramPayload(again);
    if (!back || !(back->addr == view->addr) || !std::ranges::equal(back->data, view->data)) {
        std::abort();
    }
    return 0;
}
