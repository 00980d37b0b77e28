#pragma once

#include "config/errors.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantu::config {

using boost::system::result;

/// Size of the pre-shared key in bytes.
inline constexpr std::size_t PSKSize = 32;

/// Longest key text accepted in any of its three forms.
inline constexpr std::size_t MaxKeyText = 256;

/// Longest host allowed by the host rule.
inline constexpr std::size_t MaxKeyHost = 183;

/// A masked (v1) access link carries a host shorter than this.
inline constexpr std::size_t V1HostLimit = 150;

/// Prefix of a masked access link; the base-62 payload text follows.
inline constexpr std::string_view MaskedLinkPrefix = "tobiri://v1/";

/// Prefix of a plain access link: host, "/", 64 hexadecimal digits follow.
inline constexpr std::string_view PlainLinkPrefix = "vantu://";

/// HKDF salt and info of the access-link host mask. They are shared with whatever issues access
/// links and must never change for the v1 format.
inline constexpr std::string_view linkMaskSalt = "tobiri-link-salt";
inline constexpr std::string_view linkMaskInfo = "tobiri-link-host-mask-v1";

/// The 32-byte pre-shared key.
using PSKBytes = std::array<std::uint8_t, PSKSize>;

/// A parsed client key: the pre-shared key and, for access links, the tunnel server's host.
///
/// The PSK is a secret: never log or print it, nor the key text it came from.
struct ClientKey {
    /// Host of the tunnel server; empty for a bare hexadecimal key.
    std::string Host;
    /// The pre-shared key.
    PSKBytes PSK{};

    /// The server address "host:port" for a transport mode of an access link: port 80 for
    /// "video", 8080 for "http-chunked"; any other mode is ErrAccessKeyMode.
    result<std::string> Endpoint(std::string_view mode) const;
};

/// Parses a key text: a masked access link ("tobiri://v1/..."), a plain access link
/// ("vantu://host/<64 hex digits>") or a bare key of 64 hexadecimal digits, tried in this order.
result<ClientKey> ParseClientKey(std::string_view value);

/// Decodes exactly 64 hexadecimal digits (either case) into the 32 key bytes.
result<PSKBytes> DecodePSK(std::string_view s);

/// Lower-case hexadecimal text of a key (64 digits).
std::string EncodePSK(const PSKBytes& psk);

/// The host rule: 1 to 183 bytes of dot-separated labels, each 1 to 63 ASCII letters, digits or
/// "-", neither beginning nor ending with "-". A dotted IPv4 address passes.
bool ValidKeyHost(std::string_view host);

/// An access-link format name: "v1" or "legacy".
struct KeyFormat {
    std::string Value;

    /// Checks a host for this format: ErrKeyFormat for an unknown format, ErrInvalidKeyHost when
    /// the host rule fails, ErrHostTooLongV1 for a v1 host of 150 bytes or more.
    error_code ValidateHost(std::string_view host) const;
};

/// The format of masked access links.
inline const KeyFormat KeyFormatV1{"v1"};
/// The format of links issued before masking; the host rule only.
inline const KeyFormat KeyFormatLegacy{"legacy"};

/// Parses the base-62 payload text of a masked access link (the part after the prefix).
/// Malformed payloads give ErrInvalidTobiriKey; the unmasked host is checked as v1.
result<ClientKey> parseMaskedKey(std::string_view encoded);

/// XORs the host mask derived from `psk` into `host` in place. Masking and unmasking are the
/// same operation.
error_code xorKeyHost(std::span<std::uint8_t> host, std::span<const std::uint8_t, PSKSize> psk);

/// Builds the masked access link "tobiri://v1/<base 62>" for a host that passes the v1 check.
/// The inverse of `parseMaskedKey`; used by the key tool and by tests.
result<std::string> maskedAccessLink(std::string_view host, const PSKBytes& psk);

/// Builds the plain access link "vantu://host/<64 lower-case hex digits>".
result<std::string> plainAccessLink(std::string_view host, const PSKBytes& psk);

}  // namespace vantu::config
