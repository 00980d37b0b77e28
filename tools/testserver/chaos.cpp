/*
 * Turns a settings text into random faults and applies them to the byte streams of a pair's legs.
 * parseChaos builds the settings, Chaos draws a plan for each leg from one seeded generator, and a
 * leg for which something was drawn is wrapped in a ChaosStream. A read or write first strikes the
 * fault due at the current offset, then moves at most the bytes up to the next fault point. The
 * legs share the generator, so a run repeats its faults only when they are wrapped in the same
 * order with the same settings.
 */
#include "testserver/chaos.hpp"

#include "asiox/errors.hpp"
#include "asiox/layered_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace vantu::testserver {
namespace {

using asiox::IoResult;

// The faults drawn for one leg; offsets count the bytes that the server moved on it (read
// on the up leg, written on the down leg).
struct Plan {
    proto::Role role = proto::RoleUp;
    // Each of these points is cleared when it strikes, so a leg meets each kind at most once.
    std::optional<std::uint64_t> resetAt;
    std::optional<std::uint64_t> corruptAt;
    std::optional<std::uint64_t> stallAt;
    std::chrono::milliseconds stallFor{0};
    bool slow = false;
};

class ChaosStream final : public asiox::LayeredStream<> {
public:
    ChaosStream(std::unique_ptr<asiox::ByteStream> inner, Plan plan, diag::Logger log,
                const ChaosSettings& settings)
        : LayeredStream(std::move(inner)),
          plan_(plan),
          log_(std::move(log)),
          slowChunk_(settings.slowChunk),
          slowPause_(settings.slowPause),
          timer_(next_layer().get_executor()) {}

    // Cancelling the timer wakes an operation that is stalled or pausing; it then returns an error
    // instead of moving bytes.
    error_code close() override {
        closed_ = true;
        timer_.cancel();
        return next_layer().close();
    }
    // Plain functions: the read or write coroutine is the only frame.
    asio::awaitable<IoResult> readSome(asio::mutable_buffer b) override { return read(b); }
    asio::awaitable<IoResult> writeSome(asiox::ConstBuffers b) override { return write(b); }

private:
    const char* legName() const { return plan_.role == proto::RoleUp ? "up" : "down"; }

    // How many bytes may move before the next fault point, at most `want`.
    std::size_t room(std::uint64_t moved, std::size_t want) const {
        std::uint64_t limit = want;
        // A point at or before `moved` sets no limit: strike has dealt with it, or it is the
        // corruption due in this very piece. With `moved` 4096, `want` 8192 and resetAt 5000 the
        // result is 904, so the next operation starts exactly at 5000.
        for (const auto& at : {plan_.resetAt, plan_.stallAt, plan_.corruptAt}) {
            if (at && *at > moved) {
                limit = std::min<std::uint64_t>(limit, *at - moved);
            }
        }
        return static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1));
    }

    // Runs the fault due at `moved`, if any; an error ends the operation.
    asio::awaitable<error_code> strike(std::uint64_t moved) {
        // The stall comes before the reset, so when both are due at one offset the leg pauses
        // first and is then reset. The result of the wait is dropped because closed_ tells below
        // whether the stall was cut short by a close.
        if (plan_.stallAt && moved >= *plan_.stallAt) {
            plan_.stallAt.reset();
            log_.info("chaos_fault", {{"kind", "stall"},
                                      {"leg", legName()},
                                      {"at", moved},
                                      {"duration_ms", plan_.stallFor}});
            timer_.expires_after(plan_.stallFor);
            co_await timer_.async_wait(asiox::use_nothrow);
        }
        if (plan_.resetAt && moved >= *plan_.resetAt) {
            plan_.resetAt.reset();
            log_.info("chaos_fault", {{"kind", "reset"}, {"leg", legName()}, {"at", moved}});
            reset();
            co_return error_code(asio::error::connection_reset);
        }
        // Catches a close during the stall, and any operation started after an earlier close or
        // reset.
        if (closed_) {
            co_return error_code(asiox::Error::closed);
        }
        co_return error_code{};
    }

    void reset() {
        // A plain TCP leg is reset for real; a wrapped one can only be closed.
        closed_ = true;
        timer_.cancel();
        next_layer().abort();
    }

    // Flips the fault's byte when it lies in [moved, moved + n) of `data`.
    bool corruptIn(std::uint64_t moved, std::uint8_t* data, std::size_t n) {
        // With `n` 0 the range is empty, so a read that brought nothing leaves the fault waiting
        // for the next one.
        if (!plan_.corruptAt || *plan_.corruptAt < moved || *plan_.corruptAt >= moved + n) {
            return false;
        }
        // With `moved` 4096 and the point at 5000 the index is 904. XOR with a nonzero value
        // changes the byte whatever it was.
        data[*plan_.corruptAt - moved] ^= 0x5a;
        log_.info("chaos_fault",
                  {{"kind", "corrupt"}, {"leg", legName()}, {"at", *plan_.corruptAt}});
        plan_.corruptAt.reset();
        return true;
    }

    asio::awaitable<IoResult> read(asio::mutable_buffer b) {
        if (b.size() == 0) {
            co_return IoResult{error_code{}, 0};  // moves nothing, so meets no fault point
        }
        const error_code struck = co_await strike(read_);
        if (struck) {
            co_return IoResult{struck, 0};
        }
        std::size_t want = room(read_, b.size());
        if (plan_.slow) {
            // The chunk only lowers `want`, so a nearer fault point still ends the read first.
            want = std::min(want, slowChunk_);
            timer_.expires_after(slowPause_);
            co_await timer_.async_wait(asiox::use_nothrow);
            if (closed_) {
                co_return IoResult{asiox::Error::closed, 0};
            }
        }
        auto [ec, n] = co_await next_layer().readSome(asio::buffer(b.data(), want));
        // read_ must still be the offset of the first byte of this read here, so it is advanced
        // only afterwards.
        corruptIn(read_, static_cast<std::uint8_t*>(b.data()), n);
        read_ += n;
        co_return IoResult{ec, n};
    }

    asio::awaitable<IoResult> write(asiox::ConstBuffers b) {
        if (b.size() == 0) {
            co_return IoResult{error_code{}, 0};
        }
        const error_code struck = co_await strike(written_);
        if (struck) {
            co_return IoResult{struck, 0};
        }
        // Up to the next fault point, in one piece so that a corrupted byte can be flipped.
        const std::size_t n = room(written_, b.size());
        // The caller's buffers are read-only, so the flip is made in a copy. buffer_copy stops
        // when scratch_ is full and so takes just the first `n` bytes. As a member, scratch_ stays
        // alive while the write is suspended and keeps its capacity for the next one.
        scratch_.resize(n);
        asio::buffer_copy(asio::buffer(scratch_), b);
        corruptIn(written_, scratch_.data(), n);
        auto [ec, done] =
            co_await asiox::writeAll(next_layer(), asiox::ConstBuffers::of(asio::buffer(scratch_)));
        // A write without error may still cover less than `b`, because it stops at a fault point;
        // the caller has to send the rest with further calls.
        written_ += done;
        co_return IoResult{ec, done};
    }

    Plan plan_;
    diag::Logger log_;
    std::size_t slowChunk_;
    std::chrono::milliseconds slowPause_;
    asio::steady_timer timer_;
    bool closed_ = false;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> scratch_;
};

std::optional<double> parseChance(std::string_view v) {
    double d = 0;
    // from_chars stops at the first character it cannot use, so comparing `end` refuses trailing
    // text such as "0.5x". Empty text fails as no number.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc{} || end != v.data() + v.size() || d < 0 || d > 1) {
        return std::nullopt;
    }
    return d;
}

std::optional<std::uint64_t> parseWhole(std::string_view v) {
    std::uint64_t n = 0;
    // For an unsigned type from_chars takes no minus sign, and it reports a number beyond 64 bits
    // as an error, so neither wraps around.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || v.empty()) {
        return std::nullopt;
    }
    return n;
}

}  // namespace

// Takes one item per round off the front of `text`. A trailing comma is accepted because nothing
// is left to parse, but an empty item between two commas has no '=' and is refused. A chance given
// twice keeps its last value.
boost::system::result<ChaosSettings, std::string> parseChaos(std::string_view text) {
    ChaosSettings s;
    bool seeded = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            return "chaos: want key=value, got " + std::string(item);
        }
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        // The four chances share one parser, so the key only selects the field to write; null
        // means that the key is a whole-number setting or unknown.
        double* chance = key == "reset"     ? &s.reset
                         : key == "corrupt" ? &s.corrupt
                         : key == "stall"   ? &s.stall
                         : key == "slow"    ? &s.slow
                                            : nullptr;
        if (chance != nullptr) {
            const auto d = parseChance(value);
            if (!d) {
                return "chaos: " + std::string(key) + " wants a chance from 0 to 1";
            }
            *chance = *d;
            continue;
        }
        const auto n = parseWhole(value);
        if (!n) {
            return "chaos: " + std::string(key) + " wants a whole number";
        }
        if (key == "seed") {
            s.seed = *n;
            seeded = true;
        } else if (key == "span" && *n > 0) {
            s.span = *n;
        } else if (key == "stall-max" && *n >= 1) {
            s.stallMax = std::chrono::milliseconds(*n);
            // Keeps stallMin at or below stallMax, which the distribution in Chaos::wrap requires:
            // stall-max=50 lowers the default minimum of 100 to 50.
            s.stallMin = std::min(s.stallMin, s.stallMax);
        } else {
            return "chaos: unknown setting " + std::string(key);
        }
    }
    if (!seeded) {
        return std::string("chaos: a seed is required, so that a run can be repeated");
    }
    return s;
}

Chaos::Chaos(ChaosSettings settings) : settings_(settings), rng_(settings.seed) {}

bool Chaos::draw(double chance) {
    // A chance of 0 takes no number from the generator, so switching a fault on or off shifts the
    // later draws even with the same seed.
    return chance > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < chance;
}

std::uint64_t Chaos::point() {
    // Both ends are included: with the defaults the point lies from 4096 to 4096 + 16777216 =
    // 16781312.
    return settings_.skip + std::uniform_int_distribution<std::uint64_t>(0, settings_.span)(rng_);
}

std::unique_ptr<asiox::ByteStream> Chaos::wrap(std::unique_ptr<asiox::ByteStream> leg,
                                               proto::Role role, const diag::Logger& log) {
    // The order of the draws below is part of what a seed means; reordering them gives other
    // faults for the same seed.
    Plan plan;
    plan.role = role;
    if (draw(settings_.reset)) {
        plan.resetAt = point();
    }
    if (draw(settings_.corrupt)) {
        plan.corruptAt = point();
    }
    if (draw(settings_.stall)) {
        plan.stallAt = point();
        plan.stallFor = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
            settings_.stallMin.count(), settings_.stallMax.count())(rng_));
    }
    // The role is tested first, so a down leg takes no number from the generator for this.
    plan.slow = role == proto::RoleUp && draw(settings_.slow);
    // A leg without faults is handed back as it came and pays for no extra layer or copy.
    if (!plan.resetAt && !plan.corruptAt && !plan.stallAt && !plan.slow) {
        return leg;
    }
    if (plan.slow) {
        // Slowness holds from the first byte, so it is logged here once; the other kinds are
        // logged when they strike.
        log.info("chaos_fault", {{"kind", "slow"}, {"leg", "up"}, {"at", 0}});
    }
    return std::make_unique<ChaosStream>(std::move(leg), plan, log, settings_);
}

}  // namespace vantu::testserver
