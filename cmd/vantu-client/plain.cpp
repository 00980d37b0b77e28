#include "asiox/context.hpp"
#include "diag/diag.hpp"
#include "fatal.hpp"
#include "mux/pool.hpp"
#include "socks/pool_dialer.hpp"
#include "socks/socks.hpp"
#include "start.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace vantu::client {
namespace {

// A failed start or a serving error ends the process at once, after its one log event.
[[noreturn]] void exitNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Serves until the run ends. A mistake in the credentials or a listen address is found
// before any pair dials and lands in `fatalText`; a stop asked for while the pool is still
// starting ends the run like any other stop.
asio::awaitable<void> serve(const Options& opts, const diag::Logger& logger,
                            std::shared_ptr<mux::Pool> pool, asiox::Context run,
                            std::string* fatalText) {
    socks::PoolDialer dialer(pool);
    socks::Frontend frontend;
    frontend.SOCKSAddr = opts.socks;
    frontend.HTTPAddr = opts.http;
    frontend.Dialer = &dialer;
    frontend.Username = opts.user;
    frontend.Password = opts.pass;
    frontend.Logger = logger;
    auto listeners = co_await frontend.Listen();
    if (!listeners) {
        *fatalText = listeners.error().message();
        co_return;
    }
    const error_code started = co_await pool->Start(run);
    if (started && !run.isDone()) {
        logger.error("client_start_failed", {{"reason", diag::Class(started)}});
        exitNow(1);
    }
    if (!started) {
        logger.info("client_started", {{"pairs", opts.pairs}, {"proxy_auth", !opts.user.empty()}});
        co_await frontend.Serve(run, std::move(*listeners));
    }
    // Orderly end: the pool first, then everything it ran.
    pool->Close();
    co_await pool->wait();
}

}  // namespace

int runPlain(const StartArgs& args) {
    Startup s = sharedStartup(args);
    asio::io_context io(1);

    // One run context, ended by SIGINT or SIGTERM.
    auto run = asiox::Context::background(io.get_executor());
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([run](error_code ec, int) {
        if (!ec) {
            run.cancel();
        }
    });

    auto pool = clientcore::NewPool(io.get_executor(), s.config);
    if (!pool) {
        fatal("transport: " + pool.error().message());
    }

    std::exception_ptr failure;
    std::string fatalText;
    asio::co_spawn(io, serve(args.options, s.logger, *pool, run, &fatalText),
                   [&](std::exception_ptr e) {
                       failure = e;
                       signals.cancel();
                   });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!fatalText.empty()) {
        fatal(fatalText);
    }
    // Clean-up in reverse order of set-up: the pool is closed, the signals are stopped, and
    // the log file is closed last.
    (*pool)->Close();
    if (s.log.closer) {
        s.log.closer->Close();
    }
    return 0;
}

}  // namespace vantu::client
