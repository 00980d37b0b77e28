#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "mux/mux.hpp"
#include "transport/transport.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Asks the server whether a managed key's access has ended; the server proves a yes with an
/// Ed25519 signature over a fixed statement and the request's fresh challenge.
namespace vantu::accessstatus {

/// Bytes of the key hint at the start of the request body.
inline constexpr std::size_t hintSize = 16;
/// Bytes of the fresh challenge after the hint.
inline constexpr std::size_t challengeSize = 32;
inline constexpr std::size_t bodySize = hintSize + challengeSize;
/// The statement the server signs, shared with the service; a zero byte follows it.
inline constexpr std::string_view StatementLabel = "vantu-access-status-expired-v1";
inline constexpr std::size_t signedMessageSize = StatementLabel.size() + 1 + bodySize;
/// Bytes of an Ed25519 signature, the only body a "yes" may have.
inline constexpr std::size_t signatureSize = 64;
/// One more than a signature: a longer body is never read further.
inline constexpr std::size_t maxBodyRead = signatureSize + 1;
/// Overall limit of one check, dialling included.
inline constexpr std::chrono::seconds checkTimeout{2};
inline constexpr std::string_view requestPath = "/v1/access-status";
inline constexpr std::string_view userAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/157.0.0.0 Safari/537.36";

using PublicKey = std::array<std::uint8_t, 32>;
using Body = std::array<std::uint8_t, bodySize>;

/// The hexadecimal verification key this build carries; empty when the build has none (then
/// no check is built).
std::string_view BuildVerificationKey();

/// The request body: the key hint of `psk` as 16 bytes, then `challenge`.
Body buildBody(std::span<const std::uint8_t> psk,
               std::span<const std::uint8_t, challengeSize> challenge);

/// The statement label, one zero byte, then the request body.
std::array<std::uint8_t, signedMessageSize> signedMessage(const Body& body);

/// True when `answer` is exactly a valid Ed25519 signature of `signedMessage(body)`.
bool verifyAnswer(const PublicKey& key, const Body& body, std::span<const std::uint8_t> answer);

/// Builds the access check (true exactly when the server proved that access has ended; it
/// never fails: every failure is false) for the endpoint "http://" + `statusAddress` +
/// "/v1/access-status". Each call sends a new challenge over a new connection from `dial` (a plain
/// TCP dialler when empty), within `limit` and the caller's context; redirects are not followed and
/// at most `maxBodyRead` body bytes are read. Thread safety: the check may be called by several
/// tasks of one event loop at once.
mux::CheckAccessFunc NewCheck(std::string statusAddress, PublicKey key,
                              std::vector<std::uint8_t> psk, transport::DialFunc dial,
                              asiox::Clock::duration limit = checkTimeout);

}  // namespace vantu::accessstatus
