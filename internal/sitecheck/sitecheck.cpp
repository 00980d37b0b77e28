/*
 * Checks a fixed list of sites in parallel and reports each outcome as it comes in. `Run` takes a
 * hold on the tunnel, `run` starts one `checkOne` task per host, and the hold is given back after
 * the tasks have ended. The tasks share one HTTP client and push into one queue; `run` alone
 * empties it, so reports never overlap. `TunnelDial` adapts a stream opener to the dial function
 * the client needs.
 */
#include "sitecheck/sitecheck.hpp"

#include "asiox/errors.hpp"
#include "asiox/queue.hpp"
#include "asiox/task_group.hpp"
#include "desktopsupport/http.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace vantu::sitecheck {

const std::array<std::string_view, 5> hosts = {
    "www.instagram.com", "www.youtube.com", "www.facebook.com", "web.telegram.org", "x.com",
};

namespace {

/// Largest answer head a site may send.
constexpr std::size_t headerLimit = 65536;

struct Result {
    std::string host;
    std::int64_t ms = 0;
    std::string_view kind;
};

// Parameters are taken by value so that the coroutine's frame owns them after the loop that
// spawned it has moved on.
asio::awaitable<void> checkOne(asiox::Context check,
                               std::shared_ptr<desktopsupport::DirectClient> client,
                               std::string host, std::shared_ptr<asiox::Queue<Result>> results) {
    // Started before the request, so the time reported includes connecting.
    const asiox::TimePoint started = asiox::Clock::now();
    desktopsupport::Request req;
    req.URL = "https://" + host + "/";
    // The body is of no interest: the answer's head is the answer.
    const auto answer = co_await client->Do(check, std::move(req), 0);
    Result r;
    r.host = std::move(host);
    // Whatever its status, an answer counts. Without one, the check's own context tells the cases
    // apart: a passed deadline is a timeout, while a cancelled check or a failed connection is an
    // error.
    if (answer) {
        r.kind = KindAnswered;
        r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(asiox::Clock::now() - started)
                   .count();
    } else if (check.err() == asiox::Error::deadlineExceeded) {
        r.kind = KindTimeout;
    } else {
        r.kind = KindError;
    }
    // One result per task and room for all of them: this never waits.
    results->tryPush(r);
}

asio::awaitable<void> run(asiox::Context ctx, Dial dial, const ReportFunc& report,
                          asiox::Clock::duration deadline) {
    const asiox::Context check = ctx.withTimeout(deadline);
    // Each connection is dialled with the check's context, whatever the request does.
    transport::DialFunc checkDial = [dial, check](const asiox::Context&, const std::string& network,
                                                  const std::string& address) {
        return dial(check, network, address);
    };
    desktopsupport::ClientLimits limits;
    limits.HeaderBytes = headerLimit;
    auto client = std::make_shared<desktopsupport::DirectClient>(std::move(checkDial), limits);
    auto results = std::make_shared<asiox::Queue<Result>>(hosts.size());
    const auto ex = co_await asio::this_coro::executor;
    asiox::TaskGroup tasks(ex);
    for (const std::string_view host : hosts) {
        tasks.spawn(checkOne(check, client, std::string(host), results));
    }
    // Counts results instead of waiting for the queue to close, as each task pushes one: five
    // hosts, five pops.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto [st, r] = co_await results->pop();
        if (!st || !r) {
            break;
        }
        // A cancelled caller wants no more results; one whose time ran out still gets them.
        if (ctx.err() == asiox::Error::canceled) {
            continue;
        }
        report(r->host, r->ms, r->kind);
    }
    // `Run` releases the tunnel as soon as this function returns, so no task may still be using
    // it.
    co_await tasks.wait();
}

// Takes copies because it can be suspended after the caller's arguments are gone.
asio::awaitable<transport::ConnResult> tunnelDial(OpenFunc open, asiox::Context ctx,
                                                  std::string address) {
    const auto hp = textx::splitHostPortNumber(address);
    if (!hp) {
        co_return hp.error();
    }
    proto::Addr addr;
    addr.Type = proto::AddrDomain;
    addr.Host = std::string(hp->host);
    addr.Port = hp->port;
    co_return co_await open(ctx, std::move(addr));
}

}  // namespace

asio::awaitable<void> Run(asiox::Context ctx, HoldFunc hold, Dial dial, ReportFunc report,
                          asiox::Clock::duration deadline) {
    auto held = co_await hold(ctx);
    if (!held) {
        if (!ctx.isDone()) {
            for (const std::string_view host : hosts) {
                report(std::string(host), 0, KindError);
            }
        }
        co_return;
    }
    // Kept until `run` is through; `release` then gives the hold back, also when sites failed or
    // timed out.
    const Release release = std::move(*held);
    co_await run(ctx, std::move(dial), report, deadline);
    release();
}

Dial TunnelDial(OpenFunc open) {
    return [open = std::move(open)](const asiox::Context& ctx, const std::string& /*network*/,
                                    const std::string& address) {
        // `open` is copied into the new coroutine, which therefore does not depend on this closure
        // staying alive.
        return tunnelDial(open, ctx, address);
    };
}

}  // namespace vantu::sitecheck
