// An answer of the video exchange as the client reads it: the HTTP response head and body
// through the parser with the client's limits, the authentication check, and for a
// segment the transport-stream decoding. The first input byte picks whether the answer is
// signed correctly (so that the decoding behind the check is reached) and how the bytes
// are split into reads; the rest is the response.
#include "video/client.hpp"
#include "video/http.hpp"
#include "video/protocol.hpp"
#include "video/ts.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

namespace http = boost::beast::http;
using namespace vantu;

const std::array<std::uint8_t, 32> psk = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                          7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const std::string requestMAC = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool signIt = (data[0] & 1) != 0;
    const std::size_t piece = 1 + data[0] / 2;
    std::span<const std::uint8_t> in(data + 1, size - 1);

    http::response_parser<http::string_body> parser;
    video::limitAnswerParser(parser);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t pos = 0;
    std::size_t avail = 0;
    for (std::size_t round = 0; round <= 2 * in.size() + 2 && !parser.is_done(); ++round) {
        avail = std::min(in.size(), avail + piece);
        const std::size_t used = parser.put(asio::buffer(in.data() + pos, avail - pos), ec);
        if (used > avail - pos) {
            std::abort();
        }
        pos += used;
        if (ec == http::error::need_more) {
            ec = {};
            if (avail == in.size() && used == 0) {
                break;
            }
            continue;
        }
        if (ec) {
            return 0;  // refused by the parser, as the client would
        }
    }
    if (!parser.is_done()) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) {
            return 0;
        }
    }
    auto res = parser.release();
    video::HttpAnswer answer;
    answer.status = static_cast<int>(res.result_int());
    answer.body = std::move(res.body());
    answer.authorization = std::string(res[video::headerAuth]);
    if (answer.body.size() > video::wireLimit) {
        std::abort();  // the parser's limit held
    }
    if (signIt) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(answer.body.data());
        answer.authorization = video::signResponse(psk, requestMAC, answer.status,
                                                   video::digest({b, answer.body.size()}));
    }
    auto checked = video::checkAnswer(psk, requestMAC, std::move(answer));
    if (signIt != checked.has_value()) {
        std::abort();  // exactly the correctly signed answers pass
    }
    if (checked && checked->status == 200) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(checked->body.data());
        auto payload = video::decodeTS({b, checked->body.size()});
        if (payload && payload->size() > checked->body.size()) {
            std::abort();
        }
    }
    return 0;
}
