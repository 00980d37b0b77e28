#pragma once

#include <cstdint>

namespace vantu::obfs::detail {

/// A uniform draw from [0, n), n > 0, from one generator seeded by the operating system.
/// Thread safety: safe for concurrent use.
std::uint64_t randomBelow(std::uint64_t n);

}  // namespace vantu::obfs::detail
