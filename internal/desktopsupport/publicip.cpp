/*
 * Finds the public address by asking echo services over the direct client. PublicIP asks the JSON
 * service first and turns to the plain text one only when the first gave nothing usable. Failures
 * are not told apart: each ends as an empty string.
 */
#include "desktopsupport/publicip.hpp"

#include "config/config.hpp"
#include "desktopsupport/json_io.hpp"
#include "desktopsupport/report.hpp"
#include "textx/space.hpp"

namespace vantu::desktopsupport {
namespace {

struct EchoAnswer {
    std::string ip;
};

// Must share a namespace with EchoAnswer, as the decodeLenient template finds it through its
// argument's type.
error_code decodeValue(const json::value& v, EchoAnswer& out, Strictness mode) {
    return decodeRecord(v, out, mode, Field<EchoAnswer, std::string>{"ip", &EchoAnswer::ip});
}

// One echo service: its address text when it gave a valid one, else "".
asio::awaitable<std::string> askEcho(asiox::Context ctx, DirectClient client, std::string url,
                                     bool jsonAnswer) {
    Request get;
    get.URL = std::move(url);
    get.Header.emplace_back("User-Agent", std::string(diagnosticsUserAgent));
    // The time limit starts anew in each call, so a slow first service does not use up the second
    // one's.
    const asiox::Context limited = ctx.withTimeout(publicIPTimeout);
    auto answer = co_await client.Do(limited, std::move(get), maxPublicIPBody);
    if (!answer || answer->Status != 200) {
        co_return std::string();
    }
    std::string ip;
    if (jsonAnswer) {
        EchoAnswer decoded;
        // A true result is an error code, meaning the decoding failed.
        if (decodeLenient(answer->Body, maxPublicIPBody, decoded)) {
            co_return std::string();
        }
        ip = std::move(decoded.ip);
    } else {
        ip = textx::trimSpace(answer->Body);
    }
    co_return validPublicIP(ip) ? ip : std::string();
}

}  // namespace

asio::awaitable<std::string> PublicIP(asiox::Context ctx, DirectClient client) {
    std::string ip = co_await askEcho(ctx, client, std::string(publicIPJSONService), true);
    if (ip.empty()) {
        ip = co_await askEcho(ctx, client, std::string(publicIPTextService), false);
    }
    co_return ip;
}

}  // namespace vantu::desktopsupport
