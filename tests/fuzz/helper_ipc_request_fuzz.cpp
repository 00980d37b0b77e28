// The helper's IPC request line: whatever a peer sends is either one of the three requests or
// refused, and every reply built from a request's id is a line of valid JSON that echoes it.
#include "ipc_request.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto request = tobiri::parseIpcRequest(line);
    if (!request) {
        return 0;
    }
    for (const auto& reply :
         {tobiri::ipcBuildReply(request->id, "13.16"), tobiri::ipcResultReply(request->id, {}),
          tobiri::ipcResultReply(request->id, request->url)}) {
        boost::system::error_code ec;
        const auto back =
            boost::json::parse(std::string_view(reply).substr(0, reply.size() - 1), ec);
        if (ec || reply.back() != '\n' || reply.find('\n') != reply.size() - 1 ||
            back.as_object().at("id") != request->id) {
            std::abort();
        }
    }
    return 0;
}
