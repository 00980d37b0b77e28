#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "desktopsupport/http.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::desktopsupport {

/// Time each public-address request has.
inline constexpr std::chrono::seconds publicIPTimeout{2};
/// Bytes of an echo service's answer that are read at most.
inline constexpr std::size_t maxPublicIPBody = 256;
/// The echo service that answers JSON with the member "ip", asked first.
inline constexpr std::string_view publicIPJSONService = "https://api.ipify.org/?format=json";
/// The echo service that answers the IPv4 address as text, asked second.
inline constexpr std::string_view publicIPTextService = "https://ifconfig.me/ip";
/// What the diagnostics requests call themselves.
inline constexpr std::string_view diagnosticsUserAgent = "tobiri network diagnostics";

/// `PublicIP`: the machine's public address as the echo services see it, or "" when neither
/// gives a valid public address. Never fails.
asio::awaitable<std::string> PublicIP(asiox::Context ctx, DirectClient client);

}  // namespace vantu::desktopsupport
