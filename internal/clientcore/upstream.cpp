/*
 * Shares one on-demand tunnel pool among streams, datagram associations and holds by counting its
 * users. A request reserves the pool, which starts a run if there is none, and waits until the
 * run's connect task publishes it. The reservation then passes to the returned object, whose
 * release lowers the count. At zero users an idle timer is armed, and its firing detaches the run
 * and cancels its context, which makes the connect task close the pool. All of this state is
 * changed without locks, so callers must stay on the one event loop.
 */
#include "clientcore/upstream.hpp"

#include "asiox/errors.hpp"
#include "asiox/layered_stream.hpp"
#include "asiox/sleep.hpp"
#include "asiox/wait.hpp"
#include "diag/diag.hpp"
#include "mux/errors.hpp"
#include "proto/errors.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace vantu::clientcore {

/// One start of a pool. The connect task is the only writer of its fields; `pool` is read
/// only once `published` is set, `startErr` only once `attempted` is.
struct Upstream::Run {
    explicit Run(asiox::Context c) : ctx(std::move(c)) {}

    asiox::Context ctx;
    // Set after the first try, whether it failed or not; published is set on success alone, so a
    // run that is still retrying has the first without the second.
    asiox::Event attempted;
    error_code startErr;
    asiox::Event published;
    std::shared_ptr<mux::Pool> pool;
    // Keeps the latest nonzero refusal code: a later failure of another kind leaves it in place,
    // and a successful start resets it to 0.
    std::uint32_t admission = 0;
};

namespace {

/// A stream of the pool as the upstream hands it out: it counts as a user until it is
/// closed, and the bytes it moves feed the burst-DNS observer. Bytes pass unchanged, so it
/// lends where the stream does and waits for readability through it.
class UpstreamConn final : public asiox::LayeredStream<>, private asiox::Lender {
public:
    UpstreamConn(std::unique_ptr<asiox::ByteStream> stream, Upstream::Release release,
                 std::shared_ptr<BurstDNS> dns)
        : LayeredStream(std::move(stream)),
          nextLender_(next_layer().lender()),
          release_(std::move(release)),
          dns_(std::move(dns)) {}
    // Repeats close even after an explicit one; by then release_ is empty, so the user count drops
    // once.
    ~UpstreamConn() override { close(); }

    /// Closes the stream, then gives the reservation back once.
    error_code close() override {
        const error_code ec = next_layer().close();
        if (release_) {
            // Emptied before the call, so a close reached again from inside the release finds
            // nothing left to give back.
            const Upstream::Release release = std::move(release_);
            release_ = nullptr;
            release();
        }
        return ec;
    }

    asio::awaitable<asiox::IoResult> readSome(asio::mutable_buffer b) override {
        const asiox::IoResult r = co_await next_layer().readSome(b);
        // Counted whatever the error says, since a transfer can move some bytes and still report
        // an error.
        observe(std::get<1>(r));
        co_return r;
    }
    asio::awaitable<asiox::IoResult> writeSome(asiox::ConstBuffers b) override {
        const asiox::IoResult r = co_await next_layer().writeSome(b);
        observe(std::get<1>(r));
        co_return r;
    }
    // Offers itself rather than the inner lender, so that lent bytes come back through giveBack
    // below and are counted.
    asiox::Lender* lender() override { return nextLender_ != nullptr ? this : nullptr; }
    asio::awaitable<error_code> waitReadable() override { return next_layer().waitReadable(); }

private:
    asio::awaitable<error_code> lend(asiox::ConstBuffers& view, std::size_t limit) override {
        return nextLender_->lend(view, limit);
    }
    asio::awaitable<void> giveBack(std::size_t n) override {
        // Lent bytes are counted when they are given back, by the number given back; lend itself
        // reports nothing to the observer.
        observe(n);
        return nextLender_->giveBack(n);
    }

    void observe(std::size_t n) {
        if (dns_ && n > 0) {
            dns_->observe(n);
        }
    }

    asiox::Lender* nextLender_;  // asked once: the stream's capability does not change
    Upstream::Release release_;
    std::shared_ptr<BurstDNS> dns_;
};

/// A datagram association of the pool as the upstream hands it out: it counts as a user
/// until its context ends, whichever side or event ends it.
class UpstreamDatagrams final : public mux::DatagramConn {
public:
    // The context gets its own copy of the release. Copies made by releaseOnce share one flag, so
    // whichever comes first, the context's end or Close, lowers the count and the other does
    // nothing.
    UpstreamDatagrams(std::unique_ptr<mux::DatagramConn> conn, Upstream::Release release)
        : conn_(std::move(conn)),
          release_(std::move(release)),
          ended_(conn_->Context().afterCancel(release_)) {}
    ~UpstreamDatagrams() override { Close(); }
    UpstreamDatagrams(const UpstreamDatagrams&) = delete;
    UpstreamDatagrams& operator=(const UpstreamDatagrams&) = delete;

    asio::awaitable<boost::system::result<mux::Datagram>> ReadDatagram(
        const asiox::Context& ctx) override {
        return conn_->ReadDatagram(ctx);
    }
    error_code WriteDatagram(const proto::Addr& addr, std::span<const std::uint8_t> data) override {
        return conn_->WriteDatagram(addr, data);
    }
    const asiox::Context& Context() const override { return conn_->Context(); }
    void SetReceiver(mux::DatagramReceiver receiver) override {
        conn_->SetReceiver(std::move(receiver));
    }
    /// Closes the association, then gives the reservation back (once, however it ended).
    error_code Close() override {
        const error_code ec = conn_->Close();
        release_();
        return ec;
    }

private:
    std::unique_ptr<mux::DatagramConn> conn_;
    Upstream::Release release_;
    // Declared last so that it is set up after conn_ and release_, which its initializer uses, and
    // is destroyed before them.
    asiox::Registration ended_;
};

// Why a wait for the run ended without its event: the caller's context, the run's context,
// the wait's own limit, or the caller cancelling the operation.
error_code stopError(const asiox::WaitStatus& st, const asiox::Context& caller,
                     const asiox::Context& run) {
    switch (st.kind) {
        case asiox::WaitStatus::stopped:
            // The caller's own context is asked first; otherwise the run's context must have ended
            // the wait, and its error is returned.
            return st.stoppedBy(caller) ? caller.err() : run.err();
        case asiox::WaitStatus::timedOut:
            return asiox::Error::deadlineExceeded;
        default:
            return asio::error::operation_aborted;
    }
}

}  // namespace

std::shared_ptr<Upstream> Upstream::NewUpstream(const asiox::Context& parent,
                                                asiox::Clock::duration idleAfter, LookupFunc lookup,
                                                Config cfg, UpstreamTiming timing,
                                                NewPoolFunc newPool) {
    // The upstream must be owned by a shared_ptr, because starting a run calls shared_from_this;
    // the private constructor rules out make_shared here.
    return std::shared_ptr<Upstream>(new Upstream(parent, idleAfter, std::move(lookup),
                                                  std::move(cfg), timing, std::move(newPool)));
}

Upstream::Upstream(const asiox::Context& parent, asiox::Clock::duration idleAfter,
                   LookupFunc lookup, Config cfg, UpstreamTiming timing, NewPoolFunc newPool)
    : ctx_(parent.withCancel()),
      cfg_(std::move(cfg)),
      timing_(timing),
      newPool_(std::move(newPool)),
      idleAfter_(idleAfter),
      idleTimer_(parent.executor()),
      tasks_(parent.executor()) {
    if (!newPool_) {
        newPool_ = [](const asio::any_io_executor& ex, const Config& c) { return NewPool(ex, c); };
    }
    if (lookup) {
        // Without a lookup dns_ stays null, and the streams skip the observer.
        dns_ = std::make_shared<BurstDNS>(ctx_, std::move(lookup));
    }
}

// A connect task holds a shared_ptr to the upstream, so this cannot run while such a task is still
// using it. Idle handlers and releases hold weak pointers and find nothing afterwards.
Upstream::~Upstream() {
    stopIdleLocked();
    ctx_.cancel();
}

void Upstream::Start() {
    if (!run_ && !ctx_.isDone()) {
        startLocked();
    }
}

std::shared_ptr<Upstream::Run> Upstream::startLocked() {
    // The run's context is a child of the upstream's: ending the upstream ends the run, while an
    // idle run can be cancelled alone.
    auto run = std::make_shared<Run>(ctx_.withCancel());
    run_ = run;
    // The task takes shared ownership, which keeps the upstream alive until the run has closed its
    // pool.
    tasks_.spawn(connect(shared_from_this(), run));
    changed_.notifyAll();
    return run;
}

asio::awaitable<void> Upstream::connect(std::shared_ptr<Upstream> self, std::shared_ptr<Run> run) {
    // Cancellation must not throw out of the awaits below, or the steps that close a pool and wait
    // for it would be skipped.
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asiox::Clock::duration delay = self->timing_.firstRetry;
    bool first = true;
    for (;;) {
        if (run->ctx.isDone()) {
            co_return;
        }
        error_code err;
        std::shared_ptr<mux::Pool> pool;
        auto built = self->newPool_(ex, self->cfg_);
        // A pool that could not even be built leaves pool null, so there is nothing to close
        // below, but the attempt is retried like a failed start.
        if (!built) {
            err = built.error().code;
        } else {
            pool = *built;
            err = co_await pool->Start(run->ctx);
        }
        if (err) {
            if (const int code = proto::AdmissionCode(err); code != 0) {
                run->admission = static_cast<std::uint32_t>(code);
            }
            if (pool) {
                // The failed pool is closed and waited for before the delay, so the next attempt
                // does not overlap with it.
                pool->Close();
                co_await pool->wait();
            }
        } else {
            run->admission = 0;
            // The pool must be stored before published is set, because waiters read it as soon as
            // the event fires. From here on AdmissionCode asks the pool instead of the run.
            run->pool = pool;
            run->published.set();
            self->changed_.notifyAll();
        }
        if (first) {
            first = false;
            // Stored before the event for the same reason. Later attempts leave it alone, so
            // WaitStarted reports the first outcome even if a retry has since succeeded.
            run->startErr = err;
            run->attempted.set();
        }
        if (!err) {
            // Users may have given up before the pool came up, and their release could not arm the
            // timer while nothing was published. Arming here lets such an unused pool go idle. A
            // run detached in the meantime is left out.
            if (self->run_ == run) {
                self->armIdleLocked();
            }
            // The task parks here for the pool's whole life, until the idle timer, Close or the
            // parent context ends the run.
            co_await run->ctx.done();
            pool->Close();
            co_await pool->wait();
            co_return;
        }
        if (!run->ctx.isDone()) {
            self->cfg_.Logger.warn("client_connect_retry",
                                   {{"reason", diag::Class(err)}, {"delay_ms", delay}});
        }
        const error_code slept = co_await asiox::sleepFor(run->ctx, delay);
        if (slept) {
            co_return;
        }
        // With the default timing the delays are 1, 2, 4, 8 and then 8 seconds again.
        delay = std::min(delay * 2, self->timing_.maxRetry);
    }
}

asio::awaitable<error_code> Upstream::WaitStarted(asiox::Context ctx) {
    if (!run_) {
        co_return mux::Error::ErrNoHealthyPair;
    }
    // The local copy keeps this run alive across the wait, even if run_ is detached or replaced
    // meanwhile.
    const std::shared_ptr<Run> run = run_;
    const asiox::Context runCtx = run->ctx;
    auto attempted = [&run] { return run->attempted.isSet(); };
    const asiox::Sources sources(&run->attempted.notifier());
    const asiox::Stops stops(ctx, runCtx);
    const asiox::WaitStatus st = co_await asiox::waitUntil(attempted, sources, stops);
    if (st) {
        co_return run->startErr;
    }
    co_return stopError(st, ctx, runCtx);
}

// On success the caller owes exactly one release; on failure the count is already back where it
// was.
asio::awaitable<boost::system::result<std::shared_ptr<mux::Pool>>> Upstream::reservePool(
    asiox::Context ctx) {
    if (ctx_.isDone()) {
        co_return ctx_.err();
    }
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    // Counted before the wait, so the idle timer cannot close the pool under a caller that is
    // still waiting for it.
    ++users_;
    const std::shared_ptr<Run> run = run_ ? run_ : startLocked();
    armIdleLocked();  // a user is there now: this stops a pending idle timer
    if (run->published.isSet()) {
        co_return run->pool;
    }
    const asiox::Context runCtx = run->ctx;
    auto published = [&run] { return run->published.isSet(); };
    const asiox::Sources sources(&run->published.notifier());
    const asiox::Stops stops(ctx, runCtx);
    // The limit belongs to this caller, not to the run: after a timeout the connect task goes on
    // retrying, and a later caller joins the same run.
    const asiox::TimePoint deadline = asiox::Clock::now() + timing_.connectTimeout;
    const asiox::WaitStatus st = co_await asiox::waitUntil(published, sources, stops, deadline);
    if (st) {
        co_return run->pool;
    }
    release();
    const error_code why = stopError(st, ctx, runCtx);
    co_return why;
}

void Upstream::release() {
    if (users_ > 0) {
        --users_;
    }
    if (users_ == 0) {
        // The last user leaving begins a full idle stretch. If the pool is not published yet this
        // arms nothing, and the connect task does it later.
        armIdleLocked();
    }
}

Upstream::Release Upstream::releaseOnce() {
    // The flag lives on the heap because std::function copies its target; with a plain captured
    // bool each copy could lower the count once.
    auto done = std::make_shared<bool>(false);
    // A release kept for long must not keep the upstream alive; once that is gone, calling it has
    // no effect.
    std::weak_ptr<Upstream> weak = weak_from_this();
    return [done, weak] {
        if (*done) {
            return;
        }
        *done = true;
        if (auto self = weak.lock()) {
            self->release();
        }
    };
}

asio::awaitable<boost::system::result<Upstream::Release>> Upstream::Hold(asiox::Context ctx) {
    auto pool = co_await reservePool(std::move(ctx));
    if (!pool) {
        co_return pool.error();
    }
    co_return releaseOnce();
}

asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> Upstream::Open(
    asiox::Context ctx, proto::Addr addr) {
    auto pool = co_await reservePool(ctx);
    if (!pool) {
        co_return pool.error();
    }
    // Opening has its own limit after the wait for the pool: by default up to 12 seconds for the
    // pool, then up to 5 for the stream.
    const asiox::Context limited = ctx.withTimeout(timing_.openTimeout);
    auto stream = co_await (*pool)->Open(limited, std::move(addr));
    if (!stream) {
        // No stream exists to carry the reservation, so it is given back directly; on success the
        // wrapper takes it over.
        release();
        co_return stream.error();
    }
    co_return std::make_unique<UpstreamConn>(std::move(*stream), releaseOnce(), dns_);
}

asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>> Upstream::OpenDatagrams(
    asiox::Context ctx) {
    auto pool = co_await reservePool(ctx);
    if (!pool) {
        co_return pool.error();
    }
    auto conn = co_await (*pool)->OpenDatagrams(ctx);
    if (!conn) {
        release();
        co_return conn.error();
    }
    co_return std::make_unique<UpstreamDatagrams>(std::move(*conn), releaseOnce());
}

void Upstream::stopIdleLocked() {
    // Cancelling cannot recall a handler that has already been queued with success. The new number
    // makes idleFired ignore it.
    ++idleGeneration_;
    if (idleArmed_) {
        idleArmed_ = false;
        idleTimer_.cancel();
    }
}

// Restarts the stretch from zero, or just stops the timer when there are users, no published pool,
// or the upstream is closed. That is why reservePool can call it to stop a pending timer.
void Upstream::armIdleLocked() {
    stopIdleLocked();
    if (users_ != 0 || !run_ || !run_->published.isSet() || ctx_.isDone()) {
        return;
    }
    idleArmed_ = true;
    const std::uint64_t generation = idleGeneration_;
    std::weak_ptr<Upstream> weak = weak_from_this();
    idleTimer_.expires_after(idleAfter_);
    idleTimer_.async_wait([weak, generation](error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = weak.lock()) {
            self->idleFired(generation);
        }
    });
}

void Upstream::idleFired(std::uint64_t generation) {
    // A timer that was superseded or stopped after it had already expired does nothing.
    if (generation != idleGeneration_ || !idleArmed_) {
        return;
    }
    idleArmed_ = false;
    if (!run_ || !run_->published.isSet()) {
        return;
    }
    // Never closed while no pair lives (it is still coming up) or sooner than a full idle
    // stretch after the newest pair came up.
    const asiox::TimePoint latest = run_->pool->LatestReadyAt();
    // If idleAfter_ is 30 seconds and the newest pair came up 10 seconds ago, the pool stays and
    // the timer runs another full 30 seconds, not the remaining 20.
    if (latest == asiox::TimePoint{} || asiox::Clock::now() - latest < idleAfter_) {
        armIdleLocked();
        return;
    }
    // Detached before the cancel, so a user arriving from now on starts a new run instead of
    // joining the one that is closing.
    const std::shared_ptr<Run> run = std::move(run_);
    run_.reset();
    run->ctx.cancel();  // its connect task closes the pool
    changed_.notifyAll();
}

bool Upstream::Ready() const {
    // A published pool may have lost its pairs, so publication alone is not enough.
    return run_ && run_->published.isSet() && run_->pool->ReadyPairs() > 0;
}

bool Upstream::Dormant() const {
    return !run_ && !ctx_.isDone();
}

std::uint32_t Upstream::AdmissionCode() const {
    if (!run_) {
        return 0;
    }
    // Once published, refusals are tracked by the pool; before that, by the connect task in the
    // run.
    if (run_->published.isSet()) {
        return run_->pool->AdmissionCode();
    }
    return run_->admission;
}

std::shared_ptr<mux::Pool> Upstream::CurrentPool() const {
    return run_ && run_->published.isSet() ? run_->pool : nullptr;
}

void Upstream::Close() {
    // Cancelled first, so that Start, new reservations and the idle timer all refuse from here on.
    ctx_.cancel();
    stopIdleLocked();
    if (const std::shared_ptr<Run> run = std::move(run_)) {
        run_.reset();
        run->ctx.cancel();
        if (run->published.isSet()) {
            // Closes the pool right away instead of when the connect task next resumes; that task
            // still waits for the pool to finish.
            run->pool->Close();
        }
    }
    changed_.notifyAll();
}

asio::awaitable<void> Upstream::wait() {
    // Connect tasks end when their context does, so without Close or the parent's end this waits
    // as long as a run lasts.
    co_await tasks_.wait();
}

}  // namespace vantu::clientcore
