/*
 * Connects a fixed set of slots to the server, replaces a pair when it ends and opens streams over
 * whichever pairs are up. `Start` dials the slots in order and spawns one `supervise` task per
 * slot; both reach `connectPair` through `dialPair`, either directly or by way of the endpoint
 * walker. The slots are shared between `Open`, the supervisors and `Close`, and any of them may
 * run while another is suspended. Code that resumes with a new pair therefore checks for closing
 * before it stores the pair.
 */
#include "mux/pool.hpp"

#include "asiox/notifier.hpp"
#include "asiox/sleep.hpp"
#include "diag/diag.hpp"
#include "mux/admission.hpp"
#include "mux/errors.hpp"
#include "mux/stream.hpp"
#include "proto/errors.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace vantu::mux {

using asiox::Clock;

namespace {

std::int64_t wholeMillis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The modulus is `half + 1` so that the full half can be drawn too. With a backoff of 10 ticks,
// half is 5; a random value of 17 gives 17 % 6 = 5 and a delay of 15 ticks.
Clock::duration retryDelay(Clock::duration backoff, std::uint64_t random) {
    const auto half = static_cast<std::uint64_t>(backoff.count() / 2);
    const auto jitter = static_cast<Clock::rep>(random % (half + 1));
    return backoff + Clock::duration(jitter);
}

// With the default limits the steps are 500 ms, 1 s, 2 s, 4 s, 8 s, 16 s and then 30 s, where
// doubling is cut off.
Clock::duration nextBackoff(Clock::duration backoff, Clock::duration max) {
    return std::min(max, 2 * backoff);
}

// Carries the pair out of an attempt made by the endpoint walker, whose attempt function can
// return only an error code.
struct Pool::AttemptResult {
    std::shared_ptr<Pair> pair;
};

std::shared_ptr<Pool> Pool::NewPool(const asio::any_io_executor& ex, Config cfg) {
    return std::make_shared<Pool>(ex, std::move(cfg));
}

Pool::Pool(const asio::any_io_executor& ex, Config cfg)
    : ex_(ex), cfg_(std::move(cfg)), tasks_(ex), rng_(std::random_device{}()) {}

Pool::~Pool() {
    Close();
}

asio::awaitable<error_code> Pool::Start(asiox::Context ctx) {
    if (cfg_.Pairs <= 0 || (!cfg_.Dial && !cfg_.DialPair && !cfg_.TryEndpoints)) {
        co_return Error::errPoolConfig;
    }
    if (closed_) {
        co_return Error::ErrPoolClosed;
    }
    if (started_) {
        co_return Error::errPoolStarted;
    }
    // Set before the first suspension, so a second `Start` made while the first is still dialling
    // is refused.
    started_ = true;
    poolCtx_ = ctx.withCancel();
    // The callback holds the pool weakly because the pool itself stores the context and the
    // registration; a strong pointer there could keep the pool alive through its own members.
    std::weak_ptr<Pool> weak = weak_from_this();
    closeOnEnd_ = poolCtx_->afterCancel([weak] {
        if (auto self = weak.lock()) {
            self->Close();
        }
    });
    const asiox::Context poolCtx = *poolCtx_;
    auto self = shared_from_this();
    for (int i = 0; i < cfg_.Pairs; ++i) {
        auto pair = co_await dialPair(poolCtx, i, 1);
        if (!pair) {
            Close();
            co_return pair.error();
        }
        // The pool may have been closed during the dial. `Close` reaches only pairs that are in a
        // slot, so this one has to be closed here.
        if (closed_ || poolCtx.isDone()) {
            (*pair)->close();
            co_return poolCtx.isDone() ? poolCtx.err() : error_code(Error::ErrPoolClosed);
        }
        auto slot = std::make_shared<Slot>(Slot{*pair, i});
        slots_.push_back(slot);
        tasks_.spawn(supervise(self, slot));
    }
    co_return error_code{};
}

asio::awaitable<boost::system::result<std::shared_ptr<Pair>>> Pool::dialPair(asiox::Context ctx,
                                                                             int slot,
                                                                             int attempt) {
    // This error stands when the endpoint walker reports success although no attempt left a pair
    // in `out`.
    boost::system::result<std::shared_ptr<Pair>> result = Error::errClosed;
    if (cfg_.TryEndpoints) {
        auto out = std::make_shared<AttemptResult>();
        auto self = shared_from_this();
        AttemptFunc attemptFn = [self, out, slot, attempt](const asiox::Context& c,
                                                           const PairTransport& t) {
            return attemptOnce(self, out, c, t, slot, attempt);
        };
        const error_code ec = co_await cfg_.TryEndpoints(ctx, attemptFn);
        if (ec) {
            result = ec;
        } else if (out->pair) {
            result = out->pair;
        }
    } else {
        PairTransport transport{cfg_.Dial, cfg_.DialPair, cfg_.CheckAccess};
        result = co_await connectPair(ctx, slot, attempt, transport);
    }
    // A success resets the stored code, a refusal sets it, other failures leave it.
    const int code = result ? 0 : proto::AdmissionCode(result.error());
    if (result || code != 0) {
        admission_ = static_cast<std::uint32_t>(code);
    }
    co_return result;
}

// Static, with its arguments taken by value: the coroutine frame then owns all it needs and does
// not depend on the lambda or on the references the walker passed to it.
asio::awaitable<error_code> Pool::attemptOnce(std::shared_ptr<Pool> self,
                                              std::shared_ptr<AttemptResult> out,
                                              asiox::Context ctx, PairTransport transport, int slot,
                                              int attempt) {
    auto pair = co_await self->connectPair(ctx, slot, attempt, std::move(transport));
    if (!pair) {
        co_return pair.error();
    }
    out->pair = *pair;
    co_return error_code{};
}

asio::awaitable<boost::system::result<std::shared_ptr<Pair>>> Pool::connectPair(
    asiox::Context ctx, int slot, int attempt, PairTransport transport) {
    // One id serves the whole attempt: both legs and the handshake get it, and the logged pair id
    // is derived from it.
    SessionID sid{};
    RAND_bytes(sid.data(), static_cast<int>(sid.size()));
    const auto start = Clock::now();
    const diag::Logger logger =
        cfg_.Logger.with("pair", diag::ID(cfg_.PSK, sid)).with("slot", slot);
    logger.debug("pair_connecting", {{"attempt", attempt}});

    // Moved on before each step begins, so the failure event names the step that was under way.
    const char* stage = "dial";
    error_code err;
    std::string detail;  // what the leg dialler said, when it said more than the code
    Leg up;
    Leg down;
    if (transport.DialPair) {
        auto legs = co_await transport.DialPair(ctx, sid);
        if (legs) {
            up = legs->first;
            down = legs->second;
        } else {
            err = legs.error();
        }
    } else {
        stage = "dial_up";
        auto upLeg = co_await transport.Dial(ctx, proto::RoleUp, sid);
        if (!upLeg) {
            err = upLeg.error().code;
            detail = upLeg.error().text;
        } else {
            up = std::move(*upLeg);
            stage = "dial_down";
            auto downLeg = co_await transport.Dial(ctx, proto::RoleDown, sid);
            if (!downLeg) {
                err = downLeg.error().code;
                detail = downLeg.error().text;
                // The up leg is already connected when the down leg fails, and nothing after this
                // point would use it.
                up->close();
            } else {
                down = std::move(*downLeg);
            }
        }
    }
    if (!err) {
        stage = "handshake";
        auto hs = co_await handshake(ctx, up, down, cfg_.PSK, cfg_.Device.get(), cfg_.Caps, sid,
                                     cfg_.timing.handshakeTimeout);
        if (hs) {
            auto pair = std::make_shared<Pair>(ex_, std::move(hs->send), std::move(hs->recv), up,
                                               down, hs->caps, cfg_.timing);
            pair->setLogger(logger);
            logger.info("pair_connected",
                        {{"attempt", attempt}, {"duration_ms", wholeMillis(Clock::now() - start)}});
            pair->start();
            // Ties the pair's tasks to the pool's group, which makes `wait` cover them even after
            // the slot has dropped the pair.
            tasks_.spawn(trackPair(pair));
            co_return pair;
        }
        err = hs.error();
    }
    // Asked only when the failure is not already an admission refusal and the caller still waits.
    // A positive answer replaces the error, and the dialler's text is cleared because it would
    // describe the earlier one.
    if (proto::AdmissionCode(err) == 0 && !ctx.isDone() && transport.CheckAccess) {
        const bool ended = co_await transport.CheckAccess(ctx);
        if (ended) {
            err = proto::Error::ErrAccessEnded;
            detail.clear();
        }
    }
    // The reason is the class; "error" keeps what failed for whoever reads the log.
    logger.warn("pair_connect_failed", {{"stage", stage},
                                        {"reason", diag::Class(err)},
                                        {"attempt", attempt},
                                        {"duration_ms", wholeMillis(Clock::now() - start)},
                                        {"error", detail.empty() ? err.message() : detail}});
    co_return err;
}

asio::awaitable<void> Pool::trackPair(std::shared_ptr<Pair> pair) {
    co_await pair->wait();
}

// Each round of the outer loop covers one pair's life and the outage after it; the inner loop
// dials until a replacement is up. The task ends when the context is done or the pool is closed.
asio::awaitable<void> Pool::supervise(std::shared_ptr<Pool> /*self: keeps the pool alive*/,
                                      std::shared_ptr<Slot> slot) {
    const asiox::Context ctx = *poolCtx_;
    const Clock::duration min =
        cfg_.MinBackoff > Clock::duration::zero() ? cfg_.MinBackoff : defaultMinBackoff;
    const Clock::duration max =
        cfg_.MaxBackoff > Clock::duration::zero() ? cfg_.MaxBackoff : defaultMaxBackoff;
    Clock::duration backoff = min;
    int attempt = 1;
    const diag::Logger slotLogger = cfg_.Logger.with("slot", slot->index);
    for (;;) {
        std::shared_ptr<Pair> old = slot->pair;
        if (old) {
            // Both conditions are tested again after a wake-up, since the wake reason alone does
            // not tell which of them holds.
            while (!old->Done().isSet() && !ctx.isDone()) {
                const asiox::WakeReason woke = co_await asiox::waitAny(
                    asiox::Sources(&old->Done().notifier(), &ctx.doneNotifier()));
                if (woke == asiox::WakeReason::cancelled) {
                    co_return;
                }
            }
            if (ctx.isDone()) {
                co_return;
            }
        }
        // An empty slot makes `Open` skip it during the outage. The old address is copied first,
        // then the last reference held here is dropped so that the closed pair does not linger
        // through the retries.
        slot->pair.reset();
        const auto outageStart = Clock::now();
        const auto oldIP = old ? old->localIP() : std::nullopt;
        old.reset();
        for (;;) {
            if (ctx.isDone() || closed_) {
                co_return;
            }
            // The delay comes before the first dial as well, so a lost pair is not redialled at
            // once: with the defaults the first wait is 500 to 750 ms.
            const Clock::duration delay = retryDelay(backoff, rng_());
            slotLogger.info("pair_retry_scheduled",
                            {{"attempt", attempt}, {"delay_ms", wholeMillis(delay)}});
            const error_code slept = co_await asiox::sleepFor(ctx, delay);
            if (slept) {
                co_return;
            }
            auto pair = co_await dialPair(ctx, slot->index, attempt);
            if (!pair) {
                backoff = nextBackoff(backoff, max);
                ++attempt;
                continue;
            }
            const auto newIP = (*pair)->localIP();
            // Compared only when both addresses are known, as a leg that is not a TCP connection
            // has none.
            if (oldIP && newIP && *oldIP != *newIP) {
                (*pair)->logger().info("local_network_changed");
            }
            (*pair)->logger().info(
                "pair_recovered",
                {{"attempt", attempt}, {"duration_ms", wholeMillis(Clock::now() - outageStart)}});
            if (closed_ || ctx.isDone()) {
                (*pair)->close();
                co_return;
            }
            slot->pair = *pair;
            // A success starts the next outage over at the smallest delay and at attempt 1.
            backoff = min;
            attempt = 1;
            break;
        }
    }
}

asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Pool::Open(
    asiox::Context ctx, proto::Addr addr) {
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    if (closed_) {
        co_return Error::ErrPoolClosed;
    }
    // The turn advances once per call, however many pairs are tried. With three slots and a start
    // of 4, the order is slots 1, 2, 0.
    const std::size_t start = rr_++;
    // A copy, because `Close` empties `slots_` and may run while `openStream` is suspended. The
    // slots themselves are shared, so a pair replaced meanwhile is still seen.
    const auto slots = slots_;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::shared_ptr<Pair> pair = slots[(start + i) % slots.size()]->pair;
        if (!pair) {
            continue;
        }
        auto stream = co_await pair->openStream(ctx, addr);
        if (stream) {
            co_return std::unique_ptr<asiox::ByteStream>(std::move(*stream));
        }
        // Once the caller's context has ended, trying further pairs is pointless and its own error
        // is the one to report.
        if (ctx.isDone()) {
            co_return ctx.err();
        }
    }
    co_return Error::ErrNoHealthyPair;
}

int Pool::ReadyPairs() const {
    if (closed_) {
        return 0;
    }
    // `Ready` is checked too, because a closed pair stays in its slot until the supervisor has
    // woken and cleared it.
    return static_cast<int>(std::count_if(
        slots_.begin(), slots_.end(), [](const auto& s) { return s->pair && s->pair->Ready(); }));
}

asiox::TimePoint Pool::LatestReadyAt() const {
    asiox::TimePoint latest{};
    for (const auto& s : slots_) {
        if (s->pair && s->pair->Ready()) {
            latest = std::max(latest, s->pair->started());
        }
    }
    return latest;
}

void Pool::Close() {
    if (closed_) {
        return;
    }
    // Set first, so a nested call from the context's cancel callback returns at once. The slots
    // are moved out before cancelling, which keeps the loop below independent of changes to
    // `slots_`.
    closed_ = true;
    auto slots = std::move(slots_);
    slots_.clear();
    if (poolCtx_) {
        poolCtx_->cancel();
    }
    for (auto& slot : slots) {
        if (auto pair = std::move(slot->pair)) {
            pair->close();
        }
    }
}

// Supervisors run until the pool is closed or its context ends, so waiting on a running pool does
// not return before then.
asio::awaitable<void> Pool::wait() {
    co_await tasks_.wait();
}

}  // namespace vantu::mux
