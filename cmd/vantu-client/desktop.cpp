#include "desktop.hpp"

#include "asiox/context.hpp"
#include "check.hpp"
#include "clientcore/burst_dns.hpp"
#include "clientcore/endpoint_cache.hpp"
#include "clientcore/upstream.hpp"
#include "desktop_pac.hpp"
#include "desktop_watch.hpp"
#include "diag/diag.hpp"
#include "fatal.hpp"
#include "socks/errors.hpp"
#include "socks/socks.hpp"
#include "start.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <unistd.h>

namespace vantu::client {
namespace {

/// What the serving task leaves for the clean-up.
struct DesktopRun {
    const StartArgs* args = nullptr;
    Startup* startup = nullptr;
    DesktopLocalProxies* local = nullptr;
    std::shared_ptr<clientcore::Upstream> upstream;
    DesktopCommands* commands = nullptr;
    asiox::Context run;
};

// A serving error ends the process at once, after its one log event.
[[noreturn]] void exitNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

asio::awaitable<void> serveDesktop(DesktopRun d) {
    const Options& opts = d.args->options;
    const diag::Logger& logger = d.startup->logger;
    const LineOutput output(STDOUT_FILENO);
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::this_coro::throw_if_cancelled(false);
    asiox::TaskGroup watcher(ex);

    d.upstream->Start();
    const asiox::Context waitCtx = d.run.withTimeout(desktopReadyTimeout);
    const error_code ready = co_await waitDesktopReady(waitCtx, *d.upstream);
    if (ready) {
        logger.error("client_start_failed", {{"reason", diag::Class(ready)}});
        desktopStartFailed(output, ready);
    } else {
        watcher.spawn(watchDesktopConnection(d.run, d.upstream, logger));
        UpstreamDialer tunnel(d.upstream);
        socks::Frontend frontend;
        frontend.SOCKSAddr = opts.socks;
        frontend.HTTPAddr = opts.http;
        frontend.Dialer = &tunnel;
        frontend.Username = opts.user;
        frontend.Password = opts.pass;
        frontend.Logger = logger;
        DesktopDialer direct(tunnel, transport::TCPDialer(10s));
        const bool auth =
            d.args->localDesktop ? d.local->config().authRequired() : !opts.user.empty();
        logger.info("client_started", {{"pairs", opts.pairs}, {"proxy_auth", auth}});
        error_code served;
        if (d.args->localDesktop) {
            served = co_await d.local->serve(d.run, direct, output, logger);
        } else {
            served = co_await serveDesktopPAC(d.run, frontend, output);
        }
        if (served && !d.run.isDone()) {
            logger.error("proxy_serve_failed", {{"reason", diag::Class(served)}});
            exitNow(1);
        }
    }
    // Orderly end: the tunnel first, then the tasks that watched or used it.
    d.run.cancel();
    d.upstream->Close();
    co_await d.upstream->wait();
    co_await watcher.wait();
    co_await d.commands->wait();
}

}  // namespace

int runDesktop(const StartArgs& args) {
    // A desktop application that has gone away makes writes fail instead of ending the
    // process without a word.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io(1);
    const LineOutput output(STDOUT_FILENO);

    // The proxies of the local modes come first: a port that cannot be had ends the run
    // before anything else starts.
    std::optional<DesktopLocalProxies> local;
    if (args.localDesktop) {
        auto cfg = readDesktopLocalConfig(*args.input, args.desktopMode);
        if (!cfg) {
            fatal(cfg.error());
        }
        local.emplace(std::move(*cfg));
        if (local->listen(io.get_executor(), output)) {
            return 0;
        }
    } else if (args.options.user.empty() != args.options.pass.empty()) {
        // The PAC mode's proxy takes its credentials from the command line, as the plain one.
        fatal(error_code(socks::Error::ErrCredentials).message());
    }

    Startup s = sharedStartup(args);
    if (!args.key.Host.empty()) {
        s.config.EndpointCache = clientcore::NewDesktopEndpointCache();
    }

    // One run context, ended by SIGINT, SIGTERM or the end of standard input.
    auto run = asiox::Context::background(io.get_executor());
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([run](error_code ec, int) {
        if (!ec) {
            run.cancel();
        }
    });

    auto upstream = clientcore::Upstream::NewUpstream(run, clientcore::IdleTimeout,
                                                      clientcore::SystemBurstLookup(), s.config);
    DesktopCommands commands(
        run, [run] { run.cancel(); }, *args.input, upstream, LineOutput(STDERR_FILENO));
    commands.start();

    std::exception_ptr failure;
    const DesktopRun d{&args, &s, local ? &*local : nullptr, upstream, &commands, run};
    asio::co_spawn(io, serveDesktop(d), [&](std::exception_ptr e) {
        failure = e;
        // What may still be pending (a name lookup of the burst observer) is abandoned.
        io.stop();
    });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Clean-up in reverse order of set-up: the upstream, the signals, the log file, and the
    // local listeners last.
    upstream->Close();
    error_code ignored;
    signals.cancel(ignored);
    if (s.log.closer) {
        s.log.closer->Close();
    }
    if (local) {
        local->close();
    }
    return 0;
}

}  // namespace vantu::client
