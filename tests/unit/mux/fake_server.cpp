/*
 * Plays the server end of loopback legs so that pool tests can script the answer to a connect
 * attempt. Dialling returns the client end and parks the server end in a Peer under its session
 * id; the down leg completes that Peer and starts a detached serving coroutine. That coroutine
 * reads the hello, answers by policy and, once accepted, records opens by the pair's position. A
 * session's up leg must therefore be connected before its down leg.
 */
#include "fake_server.hpp"

#include "support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vantu::mux::test {

namespace {

asio::awaitable<void> serve(std::shared_ptr<FakeServer> server, std::shared_ptr<Peer> peer,
                            Answer answer) {
    try {
        co_await peer->acceptHello();
        std::vector<OwnedFrame> reply(1);
        if (answer == Answer::accept) {
            Hello hello;
            hello.SessionID = peer->clientHello.SessionID;
            hello.Role = proto::RoleDown;
            hello.Caps = server->caps;
            reply[0].type = proto::FrameHELLO;
            hello.AppendPayload(reply[0].payload);
        } else if (answer == Answer::hangUp) {
            peer->down->close();
            peer->up->close();
            co_return;
        } else {
            reply[0].type = proto::FrameRST;
            // The enum's order is the code sent: accept is 0, so refuse1 to refuse4 send 1 to 4.
            reply[0].payload.push_back(static_cast<std::uint8_t>(static_cast<int>(answer)));
        }
        co_await peer->send(std::move(reply));
        if (answer != Answer::accept) {
            co_return;
        }
        // Refused pairs take no position. The index stays fixed for this coroutine; dropAll
        // empties the list, so later pairs count from 0 again.
        server->peers.push_back(peer);
        const std::size_t index = server->peers.size() - 1;
        // Keep reading so that the pair's writes never block; answer probes.
        for (;;) {
            auto frames = co_await peer->readRecord();
            for (auto& f : frames) {
                if (f.type == proto::FrameSYN) {
                    server->syns[index].push_back(f.id);
                }
                if (f.type == proto::FrameUDPOpen) {
                    // Recorded before the answer is chosen, so silent associations show up too.
                    server->udpOpens.emplace_back(index, asiox::Clock::now());
                    const UDPAnswer udpAnswer = server->udpAnswer(index);
                    if (udpAnswer != UDPAnswer::silent) {
                        std::vector<OwnedFrame> opened(1);
                        opened[0].id = f.id;
                        opened[0].type = udpAnswer == UDPAnswer::accept ? proto::FrameUDPOpened
                                                                        : proto::FrameUDPClose;
                        co_await peer->send(std::move(opened));
                    }
                }
                if (f.type == proto::FramePING) {
                    std::vector<OwnedFrame> pong(1);
                    pong[0].type = proto::FramePONG;
                    pong[0].payload = f.payload;
                    co_await peer->send(std::move(pong));
                }
            }
        }
    } catch (const std::exception&) {
        // The pair went away; that ends this session.
    }
}

asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>, asiox::DetailedError>>
dial(std::shared_ptr<FakeServer> server, proto::Role role, SessionID sid) {
    if (role == proto::RoleUp) {
        // Peeks at the attempt number; the down leg consumes it. With attempts at 2 and no other
        // dial between, both legs ask policy(2), then the count becomes 3. A refusal here must
        // advance it itself.
        const Answer answer = server->policy(server->attempts);
        if (answer == Answer::refuseDial) {
            ++server->attempts;
            co_return error_code(asio::error::connection_refused);
        }
        if (answer == Answer::refuseDialWithDetail) {
            ++server->attempts;
            co_return asiox::DetailedError(asio::error::connection_refused, refusedDialText);
        }
    }
    auto link = co_await testing::tcpPair(server->clientIP);
    auto& peer = server->pending[sid];
    if (!peer) {
        peer = std::make_shared<Peer>();
    }
    if (role == proto::RoleUp) {
        peer->up = std::move(link.server);
    } else {
        peer->down = std::move(link.server);
        const Answer answer = server->policy(server->attempts++);
        // The reference points into pending, so the pointer has to move out before erase destroys
        // the entry.
        auto served = std::move(peer);
        server->pending.erase(sid);
        asio::co_spawn(co_await asio::this_coro::executor, serve(server, served, answer),
                       asio::detached);
    }
    co_return std::unique_ptr<asiox::ByteStream>(std::move(link.client));
}

}  // namespace

DialLegFunc FakeServer::dialer() {
    auto self = shared_from_this();
    return [self](const asiox::Context&, proto::Role role, SessionID sid) {
        return dial(self, role, sid);
    };
}

void FakeServer::dropAll() {
    for (auto& p : peers) {
        p->down->close();
        p->up->close();
    }
    // Drops this list's references; a serving coroutine holds its own until its read ends.
    peers.clear();
}

}  // namespace vantu::mux::test
