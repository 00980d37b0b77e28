/*
 * Lets one client session at a time switch the system proxy, and puts the old settings back when
 * that session asks or goes away. ClientSession wraps each PAC request in a block on the daemon's
 * queue, where ProxyDaemon checks the owner and calls ProxyControl. The owner id and the closed
 * flag have no lock of their own, so they must be touched only on that queue.
 */
#include "proxy_daemon.hpp"

#include "local_pac.hpp"
#include "proxy_ipc.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tobiri {

ProxyDaemon::ProxyDaemon(ProxyControl& preferences, SerialQueue& queue,
                         AdministratorCheck isConsoleAdministrator, Log log)
    : preferences_(preferences),
      queue_(queue),
      isConsoleAdministrator_(std::move(isConsoleAdministrator)),
      log_(std::move(log)) {}

void ProxyDaemon::logRecoveryFailure(const DesktopError& error) {
    log_("tobiri proxy recovery failed: " + error.localizedDescription());
}

void ProxyDaemon::recover() {
    if (auto r = preferences_.restore(); r) {
        owner_.reset();
    } else {
        logRecoveryFailure(r.error());
    }
}

std::shared_ptr<ClientSession> ProxyDaemon::accept(std::uint32_t uid) {
    if (!isConsoleAdministrator_(uid)) {
        return nullptr;
    }
    return std::make_shared<ClientSession>(*this, uid);
}

Result<void> ProxyDaemon::enable(const std::string& url, const ClientSession& session) {
    // The console user may have changed since the connection was accepted.
    if (!isConsoleAdministrator_(session.uid()) || !localPAC(url)) {
        return fail("Помощник отклонил адрес PAC или запрос пользователя");
    }
    if (owner_) {
        return fail("Системный прокси уже использует другой сеанс tobiri");
    }
    // A journal may remain from a restore that failed earlier, and ProxyPreferences refuses to
    // enable while one exists.
    if (auto cleaned = preferences_.restore(); !cleaned) {
        return cleaned;
    }
    // Ownership is taken before the attempt so that the clean-up below runs as the owner's
    // restore. If that clean-up fails too, the session stays owner and can ask again.
    owner_ = session.id();
    auto enabled = preferences_.enable(url);
    if (!enabled) {
        // Whatever part of the switch-over reached the settings goes back; the caller hears
        // why enabling failed, not how the clean-up went.
        (void)restore(session.id());
    }
    return enabled;
}

Result<void> ProxyDaemon::restore(const std::string& id) {
    // Without an owner any session may restore, which lets a client retry after a failed recovery
    // at start.
    if (owner_ && *owner_ != id) {
        return fail("Системный прокси использует другой сеанс tobiri");
    }
    auto r = preferences_.restore();
    if (r) {
        owner_.reset();
    }
    return r;
}

void ProxyDaemon::disconnected(const std::string& id) {
    if (!owner_ || *owner_ != id) {
        return;
    }
    if (auto r = preferences_.restore(); !r) {
        logRecoveryFailure(r.error());
    }
    // Ownership ends even when the restore failed, because a session that is gone could never
    // release it. The next enable tries the restore again first.
    owner_.reset();
}

ClientSession::ClientSession(ProxyDaemon& daemon, std::uint32_t uid)
    : id_(boost::uuids::to_string(boost::uuids::random_generator()())),
      uid_(uid),
      daemon_(daemon) {}

void ClientSession::helperBuild(const std::function<void(std::string)>& reply) {
    reply(std::string(TobiriBuild::number));
}

void ClientSession::enablePAC(std::string url, Reply reply) {
    // The captured shared pointer keeps the session alive until the block has run, even if the
    // connection drops its own reference.
    perform(std::move(reply), [self = shared_from_this(), url = std::move(url)] {
        return self->daemon_.enable(url, *self);
    });
}

void ClientSession::restorePAC(Reply reply) {
    perform(std::move(reply),
            [self = shared_from_this()] { return self->daemon_.restore(self->id_); });
}

void ClientSession::perform(Reply reply, std::function<Result<void>()> action) {
    daemon_.queue().async(
        [self = shared_from_this(), reply = std::move(reply), action = std::move(action)] {
            // The flag is tested when the block runs, not when the request arrives, so a close
            // queued earlier takes effect here.
            if (self->closed_) {
                reply("Сеанс помощника закрыт");
                return;
            }
            auto r = action();
            if (r) {
                reply(std::nullopt);
            } else {
                reply(r.error().localizedDescription());
            }
        });
}

void ClientSession::close() {
    // Going through the queue lets requests added before the close finish first; those added later
    // are answered as closed.
    daemon_.queue().async([self = shared_from_this()] {
        if (self->closed_) {
            return;
        }
        self->closed_ = true;
        self->daemon_.disconnected(self->id_);
    });
}

}  // namespace tobiri
