#pragma once

#include <string_view>

/// The text shapes that the support operations accept, each a whole-text match. They are
/// written out by hand: they run on every field of every report, and a hand-written matcher
/// cannot be made to backtrack.
namespace vantu::desktopsupport {

/// `versionPattern`: one to three dot-separated groups of 1 to 6 decimal digits
/// (^[0-9]{1,6}(\.[0-9]{1,6}){0,2}$).
bool matchesVersion(std::string_view s) noexcept;

/// `hashPattern`: 64 lowercase hexadecimal digits (^[a-f0-9]{64}$).
bool matchesHash(std::string_view s) noexcept;

/// `keyIDPattern`: 32 lowercase hexadecimal digits (^[a-f0-9]{32}$).
bool matchesKeyID(std::string_view s) noexcept;

/// `receiptPattern`: 26 characters of A-Z and 2-7 (^[A-Z2-7]{26}$).
bool matchesReceipt(std::string_view s) noexcept;

/// `eventPattern`: a lowercase name, optionally one space and a parenthesised lowercase
/// reason (^[a-z][a-z0-9_]{0,63}( \([a-z0-9_]{1,64}\))?$).
bool matchesEvent(std::string_view s) noexcept;

}  // namespace vantu::desktopsupport
