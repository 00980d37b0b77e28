/*
 * Looks up the display name of an access key at a web service by proving knowledge of the key
 * instead of sending it. `Fetch` drives the exchange: it parses the link, has `makeProof` build
 * the request, posts it and decodes the reply into a name or an error. `makeProof` and `Verify`
 * both go through `digest`, so they cannot disagree on the bytes covered.
 */
#include "keyname/keyname.hpp"

#include "desktopsupport/patterns.hpp"
#include "proto/device.hpp"
#include "proto/key.hpp"
#include "textx/hex.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace vantu::keyname {
namespace {

using desktopsupport::Field;
using desktopsupport::Strictness;
namespace json = boost::json;

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "keyname"; }
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::ErrNotFound:
                return "key name not available";
            case Error::ErrInvalidResponse:
                return "invalid key name response";
        }
        return "keyname: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Error codes compare by category identity, so one instance is shared; the language lets only
    // one thread build it, on first use.
    static const Category instance;
    return instance;
}

// The zero bytes keep neighbouring fields apart: hint "ab" with nonce "c" and hint "a" with nonce
// "bc" give different messages. Order, separators and the decimal time must be the same on both
// ends, or the proof is rejected.
std::array<std::uint8_t, 32> Proof::digest(const config::PSKBytes& key) const {
    std::string message(proofLabel);
    message.push_back('\0');
    message += hint;
    message.push_back('\0');
    message += nonce;
    message.push_back('\0');
    message += std::to_string(time);
    std::array<std::uint8_t, 32> mac{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
    return mac;
}

bool Proof::Verify(const config::PSKBytes& key) const {
    const std::string expected = textx::hexEncode(digest(key));
    // Both sides are hex text, 64 characters for 32 bytes. The length test must come first, as
    // `CRYPTO_memcmp` reads `expected.size()` bytes from both; its running time does not show
    // where they differ.
    return mac.size() == expected.size() &&
           CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) == 0;
}

Proof makeProof(const config::PSKBytes& key, std::int64_t time) {
    Proof p;
    p.hint = proto::KeyHint(key);
    p.time = time;
    std::array<std::uint8_t, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        // Without fresh randomness no proof may go out: a repeated nonce could be replayed.
        throw std::runtime_error("random source failed");
    }
    p.nonce = textx::hexEncode(nonce);
    // Comes last because `digest` reads the hint, time and nonce already stored in `p`.
    p.mac = textx::hexEncode(p.digest(key));
    return p;
}

value toJSON(const Proof& p) {
    json::object o;
    o["hint"] = p.hint;
    o["time"] = p.time;
    o["nonce"] = p.nonce;
    o["mac"] = p.mac;
    return o;
}

value toJSON(const Response& r) {
    json::object o;
    o["name"] = r.name;
    return o;
}

error_code decodeValue(const value& v, Proof& out, Strictness mode) {
    return desktopsupport::decodeRecord(v, out, mode,
                                        Field<Proof, std::string>{"hint", &Proof::hint},
                                        Field<Proof, std::int64_t>{"time", &Proof::time},
                                        Field<Proof, std::string>{"nonce", &Proof::nonce},
                                        Field<Proof, std::string>{"mac", &Proof::mac});
}

error_code decodeValue(const value& v, Request& out, Strictness mode) {
    return desktopsupport::decodeRecord(v, out, mode,
                                        Field<Request, std::string>{"Key", &Request::Key});
}

error_code decodeValue(const value& v, Response& out, Strictness mode) {
    return desktopsupport::decodeRecord(v, out, mode,
                                        Field<Response, std::string>{"name", &Response::name});
}

// The parameters are taken by value, so the coroutine owns them across its suspensions. A failed
// random source leaves as an exception from `makeProof`, not as an error in the result.
asio::awaitable<boost::system::result<std::string>> Fetch(asiox::Context ctx,
                                                          desktopsupport::DirectClient client,
                                                          std::string baseURL,
                                                          std::string accessLink) {
    const auto key = config::ParseClientKey(accessLink);
    if (!key || key->Host.empty()) {
        co_return Error::ErrNotFound;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    desktopsupport::Request post;
    post.Method = desktopsupport::http::verb::post;
    post.URL = baseURL + std::string(keyNamePath);
    post.Header.emplace_back("Content-Type", "application/json");
    post.Body = json::serialize(toJSON(makeProof(key->PSK, now)));

    const asiox::Context limited = ctx.withTimeout(fetchTimeout);
    // One byte more than the decoder is allowed, 513 against 512, so that a body cut at the larger
    // limit is still too long for the smaller.
    auto answer = co_await client.Do(limited, std::move(post), maxResponseBytes + 1);
    if (!answer) {
        co_return answer.error();
    }
    if (answer->Status == 404) {
        co_return Error::ErrNotFound;
    }
    Response decoded;
    // The order matters: the body is decoded only for status 200, and the name is checked only
    // once decoding has succeeded.
    if (answer->Status != 200 ||
        desktopsupport::decodeLenient(answer->Body, maxResponseBytes, decoded) ||
        !proto::ValidDeviceName(decoded.name)) {
        co_return Error::ErrInvalidResponse;
    }
    co_return decoded.name;
}

}  // namespace vantu::keyname
