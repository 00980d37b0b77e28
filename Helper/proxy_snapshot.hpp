#pragma once

#include "desktop_error.hpp"
#include "plist_value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tobiri {

/// The journal of one PAC switch-over: what was installed and what each changed service held.
struct ProxySnapshot {
    /// One changed network service.
    struct Service {
        /// Network service identifier.
        std::string id;
        /// Binary property list of the replaced keys with their former values.
        Bytes original;
        /// A PAC URL whose switch-off is still pending; never written by this helper, honoured
        /// when a stored journal carries one.
        std::optional<std::string> pendingPACDisableURL;

        friend bool operator==(const Service&, const Service&) = default;
    };

    /// The PAC URL that was installed.
    std::string url;
    /// The changed services in the order in which they were changed.
    std::vector<Service> services;

    friend bool operator==(const ProxySnapshot&, const ProxySnapshot&) = default;
};

/// Encodes the journal file: a binary property list with "url" and "services".
Result<Bytes> encodeSnapshot(const ProxySnapshot& snapshot);

/// Decodes a journal file. Any missing key or wrong type is a decode failure.
Result<ProxySnapshot> decodeSnapshot(std::span<const std::uint8_t> bytes);

}  // namespace tobiri
