/*
 * Counts traffic and, when enough bytes arrive within one window, looks up two different names
 * from a fixed list. BurstDNS::observe feeds the window state, which sets its running flag on a
 * burst; a spawned task then resolves the names and clears the flag. Until that happens no further
 * bytes are counted, so lookup tasks do not overlap.
 */
#include "clientcore/burst_dns.hpp"

#include "asiox/sleep.hpp"
#include "clientcore/endpoint_cache.hpp"

#include <boost/asio/co_spawn.hpp>

#include <openssl/rand.h>

namespace vantu::clientcore {

const std::array<std::string_view, 30> burstHosts = {
    "ya.ru",       "yandex.ru",        "vk.com",          "ok.ru",          "mail.ru",
    "dzen.ru",     "rutube.ru",        "ozon.ru",         "wildberries.ru", "avito.ru",
    "sberbank.ru", "tbank.ru",         "vtb.ru",          "gosuslugi.ru",   "kinopoisk.ru",
    "2gis.ru",     "lenta.ru",         "ria.ru",          "rbc.ru",         "kommersant.ru",
    "hh.ru",       "market.yandex.ru", "music.yandex.ru", "alfabank.ru",    "megamarket.ru",
    "dns-shop.ru", "mvideo.ru",        "gazeta.ru",       "tass.ru",        "gismeteo.ru",
};

bool BurstWindowState::observe(asiox::TimePoint now, std::uint64_t n, bool ended) {
    // Bytes refused here are dropped, not saved for later. The pause runs from the start of the
    // last burst: one at 0 s whose lookups end at 4 s still blocks counting until 30 s.
    if (n == 0 || running || ended || (lastBurst && now - *lastBurst < burstDNSPause)) {
        return false;
    }
    // The window does not slide. 40000 bytes at 0 s and 30000 at 0.5 s make 70000 and a burst; had
    // the second lot come at 1 s, it would open a new window holding 30000.
    if (!started || now - *started >= burstWindow) {
        started = now;
        bytes = 0;
    }
    bytes += n;
    if (bytes < burstBytes) {
        return false;
    }
    lastBurst = now;
    running = true;
    started.reset();
    bytes = 0;
    return true;
}

std::pair<std::size_t, std::size_t> pickBurstHosts(std::uint64_t first, std::uint64_t second) {
    const std::size_t a = first % burstHosts.size();
    // The second is drawn from the 29 others: skip over the first.
    std::size_t b = second % (burstHosts.size() - 1);
    // With a = 5, a draw of 4 stays 4, 5 becomes 6 and 28 becomes 29, the last index.
    if (b >= a) {
        ++b;
    }
    return {a, b};
}

void BurstDNS::observe(std::uint64_t n) {
    if (!lookup_) {
        return;
    }
    if (window_.observe(asiox::Clock::now(), n, ctx_.isDone())) {
        // The task holds a shared pointer, so this object outlives its owner's reference while
        // lookups run; it must therefore be owned by a shared_ptr.
        asio::co_spawn(ctx_.executor(), resolveTask(shared_from_this()), asiox::Rethrow());
    }
}

asio::awaitable<void> BurstDNS::resolveTask(std::shared_ptr<BurstDNS> self) {
    co_await self->resolve();
}

asio::awaitable<void> BurstDNS::resolve() {
    std::uint64_t r[2] = {0, 0};
    RAND_bytes(reinterpret_cast<unsigned char*>(r), sizeof r);
    const auto picked = pickBurstHosts(r[0], r[1]);
    const std::array<std::size_t, 2> indexes = {picked.first, picked.second};
    for (const std::size_t index : indexes) {
        if (ctx_.isDone()) {
            break;
        }
        // Each name gets a fresh limit, so a slow first lookup takes no time from the second.
        const asiox::Context limited = ctx_.withTimeout(burstDNSTimeout);
        std::string host(burstHosts[index]);
        co_await lookup_(limited, std::move(host));
    }
    window_.finished();
}

namespace {

asio::awaitable<void> discardLookup(asiox::Context ctx, std::string host) {
    static const ResolveEndpoint resolve = SystemResolver();
    co_await resolve(ctx, host);
}

}  // namespace

BurstDNS::LookupFunc SystemBurstLookup() {
    return [](const asiox::Context& ctx, std::string host) {
        return discardLookup(ctx, std::move(host));
    };
}

}  // namespace vantu::clientcore
