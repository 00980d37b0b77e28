#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "config/key.hpp"
#include "desktopsupport/http.hpp"
#include "desktopsupport/json_io.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The display name of an access key, asked of the web service with a proof that the client
/// holds the key, without sending the key.
namespace vantu::keyname {

using boost::system::error_code;
using desktopsupport::json::value;

enum class Error {
    ErrNotFound = 1,     ///< "key name not available"
    ErrInvalidResponse,  ///< "invalid key name response"
};

const asiox::ClassifiedCategory& category() noexcept;

inline error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

/// The label the proof's MAC starts with, shared with the web service; a zero byte follows it.
inline constexpr std::string_view proofLabel = "tobiri-key-name-v1";
/// Time one lookup has, connection included.
inline constexpr std::chrono::seconds fetchTimeout{4};
/// Largest answer body decoded, in bytes.
inline constexpr std::size_t maxResponseBytes = 512;
/// Largest input of the "key-name" action, in bytes.
inline constexpr std::size_t maxRequestBytes = 1024;
inline constexpr std::string_view keyNamePath = "/checkout/key-name";

/// The request body: who the key is (its hint), when, a fresh nonce, and the MAC over them.
struct Proof {
    std::string hint;
    std::int64_t time = 0;
    std::string nonce;
    std::string mac;

    /// `digest`: HMAC-SHA256 keyed with the client key over the label, a zero byte, the hint,
    /// a zero byte, the nonce, a zero byte and the time in decimal.
    std::array<std::uint8_t, 32> digest(const config::PSKBytes& key) const;
    /// `Verify`, for the service side: the MAC is the digest under `key`.
    bool Verify(const config::PSKBytes& key) const;
};

/// `makeProof`: the proof for `key` at Unix time `time`, with 16 fresh random bytes as nonce.
Proof makeProof(const config::PSKBytes& key, std::int64_t time);

/// The proof as the JSON object the service reads, members in their order.
value toJSON(const Proof& p);

/// The input of "key-name": the access link in the member "Key".
struct Request {
    std::string Key;
};

/// The service's answer, and the action's.
struct Response {
    std::string name;
};

error_code decodeValue(const value& v, Proof& out, desktopsupport::Strictness mode);
error_code decodeValue(const value& v, Request& out, desktopsupport::Strictness mode);
error_code decodeValue(const value& v, Response& out, desktopsupport::Strictness mode);
value toJSON(const Response& r);

/// `Fetch`: the display name of the access link `accessLink` from the service at `baseURL`.
/// A text that is no access link with a host, and a 404 answer, give `ErrNotFound`; any other
/// answer that is not a valid name gives `ErrInvalidResponse`; transport errors come back as
/// they are.
asio::awaitable<boost::system::result<std::string>> Fetch(asiox::Context ctx,
                                                          desktopsupport::DirectClient client,
                                                          std::string baseURL,
                                                          std::string accessLink);

}  // namespace vantu::keyname

template <>
struct boost::system::is_error_code_enum<vantu::keyname::Error> : std::true_type {};
