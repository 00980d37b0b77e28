#pragma once

// Random faults on the legs of every pair, for fault soaks: leg resets, corrupted bytes,
// stalls and slow reading, drawn from a seeded generator so a run can be repeated.

#include "asiox/byte_stream.hpp"
#include "diag/log.hpp"
#include "proto/proto.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace vantu::testserver {

/// How often each fault strikes. Chances are per leg and drawn when its pair starts; a fault
/// that strikes picks a point within the first `span` bytes of its leg, after `skip` bytes
/// (the salt and the handshake).
struct ChaosSettings {
    std::uint64_t seed = 0;
    double reset = 0;    ///< the leg is reset (RST where it is plain TCP, else closed)
    double corrupt = 0;  ///< one byte of the leg is flipped
    double stall = 0;    ///< the leg stops moving bytes for a while
    double slow = 0;     ///< the server reads this up leg slowly, all along
    std::uint64_t skip = 4096;
    std::uint64_t span = 16 << 20;
    std::chrono::milliseconds stallMin{100};
    std::chrono::milliseconds stallMax{2000};
    /// A slow reader takes at most this much per read, and pauses before each.
    std::size_t slowChunk = 8192;
    std::chrono::milliseconds slowPause{2};
};

/// Parses a chaos setting: comma-separated key=value pairs out of seed (required), reset,
/// corrupt, stall, slow (chances from 0 to 1), span (bytes) and stall-max (milliseconds).
/// For example "seed=7,reset=0.02,corrupt=0.02,stall=0.05,slow=0.1".
boost::system::result<ChaosSettings, std::string> parseChaos(std::string_view text);

/// The faults of one server. Every fault it injects is logged as "chaos_fault" with its
/// kind ("reset", "corrupt", "stall", "slow"), the leg ("up" or "down") and where it struck.
///
/// Thread safety: none; all use is on the server's event loop.
class Chaos {
public:
    explicit Chaos(ChaosSettings settings);

    /// `leg` with the faults drawn for it; `log` carries the pair's attributes.
    std::unique_ptr<asiox::ByteStream> wrap(std::unique_ptr<asiox::ByteStream> leg,
                                            proto::Role role, const diag::Logger& log);
    const ChaosSettings& settings() const { return settings_; }

private:
    bool draw(double chance);
    std::uint64_t point();

    ChaosSettings settings_;
    std::mt19937_64 rng_;
};

}  // namespace vantu::testserver
