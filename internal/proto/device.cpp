/*
 * Builds the proof of identity an installation presents for one pair, and checks the device name
 * and OS text that go into it. DeviceProof takes the key and name from the signer, has it sign a
 * message covering the session id and both salts, then packs key, signature and name into one
 * buffer. WithDeviceOS attaches OS text through a wrapper that DeviceProof recognises by its
 * concrete type, which turns the proof into version 2.
 */
#include "proto/device.hpp"

#include "textx/quote.hpp"
#include "textx/utf8.hpp"

#include <array>
#include <utility>

namespace vantu::proto {
namespace {

// The name, key and signature lengths each travel in one byte of the proof, so these three limits
// must stay at or below 255.
constexpr std::size_t maxDeviceName = 64;
constexpr std::size_t maxPublicKey = 128;
constexpr std::size_t maxSignature = 80;
constexpr std::size_t maxDeviceOSNumber = 24;
constexpr std::string_view fallbackDeviceName = "tobiri";

// Shared with the server byte for byte; the zero byte is part of each label.
constexpr std::array<std::uint8_t, 16> proofLabelV1 = {'v', 'a', 'n', 't', 'u', '-', 'd', 'e',
                                                       'v', 'i', 'c', 'e', '-', 'v', '1', 0};
constexpr std::array<std::uint8_t, 16> proofLabelV2 = {'v', 'a', 'n', 't', 'u', '-', 'd', 'e',
                                                       'v', 'i', 'c', 'e', '-', 'v', '2', 0};

// Carries the OS text into the proof; everything else is the embedded signer's.
class DeviceWithOS final : public DeviceSigner {
public:
    DeviceWithOS(std::shared_ptr<DeviceSigner> inner, std::string osVersion)
        : inner_(std::move(inner)), osVersion_(std::move(osVersion)) {}

    std::string Name() const override { return inner_->Name(); }
    std::vector<std::uint8_t> PublicKey() const override { return inner_->PublicKey(); }
    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> message) const override {
        return inner_->Sign(message);
    }

    const std::string& osVersion() const noexcept { return osVersion_; }

private:
    std::shared_ptr<DeviceSigner> inner_;
    std::string osVersion_;
};

// True for an empty string too, so ValidDeviceOS tests for empty pieces itself.
bool digitsOnly(std::string_view s) noexcept {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

void append(std::vector<std::uint8_t>& b, std::span<const std::uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
}

void append(std::vector<std::uint8_t>& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}

}  // namespace

std::shared_ptr<DeviceSigner> WithDeviceOS(std::shared_ptr<DeviceSigner> signer,
                                           std::string osVersion) {
    // Wrapping only checked text means a wrapper has a non-null inner signer and non-empty OS
    // text, on which DeviceProof's version choice relies.
    if (!signer || !ValidDeviceOS(osVersion)) {
        return signer;
    }
    return std::make_shared<DeviceWithOS>(std::move(signer), std::move(osVersion));
}

bool ValidDeviceName(std::string_view name) noexcept {
    if (name.empty() || name.size() > maxDeviceName) {
        return false;
    }
    while (!name.empty()) {
        char32_t c = 0;
        const std::size_t len = textx::decodeRune(name, c);
        // A zero length must end the walk, since removing zero bytes would repeat the same step
        // forever.
        if (len == 0 || !textx::isPrint(c)) {
            return false;
        }
        name.remove_prefix(len);
    }
    return true;
}

bool ValidDeviceOS(std::string_view version) noexcept {
    const auto space = version.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    const auto platform = version.substr(0, space);
    if (platform != "Android" && platform != "macOS" && platform != "Windows") {
        return false;
    }
    auto number = version.substr(space + 1);
    if (number.size() > maxDeviceOSNumber) {
        return false;
    }
    // For "14.5" the first pass checks "14" and drops it with its dot; the second checks "5",
    // finds no dot and accepts. "14." leaves an empty last piece and fails.
    for (;;) {
        const auto dot = number.find('.');
        const auto piece = number.substr(0, dot);
        if (piece.empty() || !digitsOnly(piece)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        number.remove_prefix(dot + 1);
    }
}

result<std::vector<std::uint8_t>> DeviceProof(const DeviceSigner& device,
                                              std::span<const std::uint8_t, SessionIDLen> id,
                                              std::span<const std::uint8_t, SaltLen> up,
                                              std::span<const std::uint8_t, SaltLen> down) {
    const std::vector<std::uint8_t> key = device.PublicKey();
    std::string name = device.Name();
    if (key.empty() || key.size() > maxPublicKey) {
        return Error::ErrDeviceRequired;
    }
    std::string_view osVersion;
    // The cast sees just the outermost wrapper, so when a signer is wrapped twice the later OS
    // text is used.
    if (const auto* withOS = dynamic_cast<const DeviceWithOS*>(&device)) {
        osVersion = withOS->osVersion();
    }
    const std::uint8_t version = osVersion.empty() ? 1 : 2;
    // The name is replaced before signing, so the signed name and the one sent are the same bytes.
    if (!ValidDeviceName(name)) {
        name = fallbackDeviceName;
    }

    // The signed message binds the proof to this pair: its session id and both salts.
    std::vector<std::uint8_t> message;
    message.reserve(16 + SessionIDLen + 2 * SaltLen + 1 + name.size() + osVersion.size());
    append(message, version == 2 ? std::span(proofLabelV2) : std::span(proofLabelV1));
    append(message, id);
    append(message, up);
    append(message, down);
    if (version == 2) {
        // Marks where the name ends and the OS text begins; without it, different splits of the
        // same bytes would sign alike. In version 1 the name simply runs to the end.
        message.push_back(static_cast<std::uint8_t>(name.size()));
        append(message, name);
        append(message, osVersion);
    } else {
        append(message, name);
    }

    const std::vector<std::uint8_t> sig = device.Sign(message);
    if (sig.empty() || sig.size() > maxSignature) {
        return Error::ErrDeviceRequired;
    }

    std::vector<std::uint8_t> proof;
    // With a 91-byte key, 70-byte signature, 6-byte name and "macOS 14.5", a version 2 proof takes
    // 3 + 91 + 70 + 1 + 6 + 10 = 181 bytes.
    proof.reserve(3 + key.size() + sig.size() + 1 + name.size() + osVersion.size());
    proof.push_back(version);
    proof.push_back(static_cast<std::uint8_t>(key.size()));
    proof.push_back(static_cast<std::uint8_t>(sig.size()));
    append(proof, key);
    append(proof, sig);
    if (version == 2) {
        proof.push_back(static_cast<std::uint8_t>(name.size()));
    }
    append(proof, name);
    append(proof, osVersion);
    return proof;
}

}  // namespace vantu::proto
