// Datagram associations: opening and closing them, datagrams to UDP targets and the targets'
// answers back to the client with the sender's address.
#include "asiox/errors.hpp"
#include "mux/datagram.hpp"
#include "mux/ip_addr.hpp"
#include "testserver/errors.hpp"
#include "testserver/session.hpp"
#include "testserver/target.hpp"

#include <boost/asio/ip/udp.hpp>

#include <vector>

namespace vantu::testserver {

using asio::ip::udp;
using asiox::Stops;
using asiox::use_nothrow;

namespace {

// The largest datagram a target can send; answers longer than a datagram frame takes are
// dropped.
constexpr std::size_t receiveBuffer = 65536;

// The UDP target of a datagram, or nothing when the server does not send there. Of the names
// only "localhost" is known: a datagram is no reason to wait for a resolver.
std::optional<udp::endpoint> targetOf(const proto::Addr& a, bool allowNonLoopback) {
    asio::ip::address ip;
    if (a.Type == proto::AddrDomain) {
        if (a.Host != "localhost") {
            return std::nullopt;
        }
        ip = asio::ip::address_v4::loopback();
    } else if (const auto named = mux::ToIP(a)) {
        ip = *named;
    } else {
        return std::nullopt;
    }
    if (!allowNonLoopback && !mux::IsLoopback(ip)) {
        return std::nullopt;
    }
    return udp::endpoint(ip, a.Port);
}

OutFrame datagramFrame(std::uint64_t id, const proto::Addr& from,
                       std::span<const std::uint8_t> data) {
    OutFrame f{id, proto::FrameDatagram, {}};
    f.payload.reserve(proto::MaxFramePayload);
    if (mux::AppendDatagramPayload(f.payload, from, data)) {
        f.payload.clear();
    }
    return f;
}

}  // namespace

bool Session::udpAgreed() const {
    return (hello_.caps & cfg_.caps & proto::CapUDP) != 0;
}

asio::awaitable<error_code> Session::dispatchUDP(const proto::Frame& f) {
    // The same rules the client keeps: datagram frames only on a pair that agreed on them,
    // never on stream 0, never with flags; the server never opens an association.
    if (!udpAgreed() || f.StreamID == proto::ControlStream || f.Flags != 0 ||
        f.Type == proto::FrameUDPOpened) {
        co_return Error::errProtocol;
    }
    switch (f.Type) {
        case proto::FrameUDPOpen: {
            if (!f.Payload.empty() || associations_.count(f.StreamID) != 0) {
                co_return Error::errProtocol;
            }
            co_return co_await openAssociation(f.StreamID);
        }
        case proto::FrameUDPClose: {
            if (!f.Payload.empty()) {
                co_return Error::errProtocol;
            }
            auto it = associations_.find(f.StreamID);
            if (it != associations_.end()) {
                auto a = it->second;
                associations_.erase(it);
                endAssociation(*a);
                ++obs_.associationsClosed;
                obs_.touch();
            }
            co_return error_code{};
        }
        case proto::FrameDatagram:
            co_return relayDatagram(f);
        default:
            co_return Error::errProtocol;
    }
}

asio::awaitable<error_code> Session::openAssociation(std::uint64_t id) {
    const UDPOpenAnswer answer = cfg_.faults.udpOpen;
    if (answer == UDPOpenAnswer::Refuse || answer == UDPOpenAnswer::Silent) {
        ++obs_.associationsRefused;
        obs_.touch();
        if (answer == UDPOpenAnswer::Refuse) {
            OutFrame refuse{id, proto::FrameUDPClose, {}};
            co_await queueControl(std::move(refuse));
        }
        co_return error_code{};
    }
    auto a = std::make_shared<AssociationState>();
    a->id = id;
    associations_[id] = a;
    ++obs_.associationsOpened;
    obs_.touch();
    if (answer == UDPOpenAnswer::DatagramFirst) {
        const std::uint8_t early[] = {'e', 'a', 'r', 'l', 'y'};
        proto::Addr from;
        from.Type = proto::AddrIPv4;
        from.IP = proto::IPBytes{127, 0, 0, 1};
        from.Port = 9;
        co_await queueControl(datagramFrame(id, from, early));
    }
    const int answers = answer == UDPOpenAnswer::AcceptTwice ? 2 : 1;
    for (int i = 0; i < answers; ++i) {
        OutFrame opened{id, proto::FrameUDPOpened, {}};
        co_await queueControl(std::move(opened));
    }
    if (cfg_.faults.udpUnknownDatagram) {
        const std::uint8_t stray[] = {'s', 't', 'r', 'a', 'y'};
        proto::Addr from;
        from.Type = proto::AddrIPv4;
        from.IP = proto::IPBytes{127, 0, 0, 1};
        from.Port = 9;
        co_await queueControl(datagramFrame(id + 1000, from, stray));
    }
    co_return error_code{};
}

error_code Session::relayDatagram(const proto::Frame& f) {
    auto view = mux::ParseDatagramPayload(f.Payload);
    if (!view) {
        return Error::errProtocol;
    }
    auto it = associations_.find(f.StreamID);
    if (it == associations_.end()) {
        return {};  // closed meanwhile, or never opened
    }
    ++obs_.datagramsFromClient;
    const auto to = targetOf(view->addr, cfg_.allowNonLoopback);
    udp::socket* socket = to ? associationSocket(it->second, to->address().is_v6()) : nullptr;
    error_code ec = asio::error::host_unreachable;
    if (socket != nullptr) {
        // Never waits: a full socket drops the datagram, as a network would.
        socket->send_to(asio::buffer(view->data.data(), view->data.size()), *to, 0, ec);
    }
    if (ec) {
        ++obs_.datagramsDropped;
    } else {
        ++obs_.datagramsToTargets;
    }
    obs_.touch();
    return {};
}

udp::socket* Session::associationSocket(const std::shared_ptr<AssociationState>& a, bool v6) {
    auto& slot = v6 ? a->v6 : a->v4;
    if (slot) {
        return slot.get();
    }
    auto socket = std::make_unique<udp::socket>(ctx_.executor());
    error_code ec;
    const udp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::any())
                               : asio::ip::address(asio::ip::address_v4::any()),
                            0);
    if (socket->open(any.protocol(), ec) || socket->bind(any, ec) ||
        socket->non_blocking(true, ec)) {
        return nullptr;
    }
    slot = std::move(socket);
    tasks_.spawn(answerFromTargets(a, slot.get()));
    return slot.get();
}

asio::awaitable<void> Session::answerFromTargets(std::shared_ptr<AssociationState> a,
                                                 udp::socket* socket) {
    std::vector<std::uint8_t> buf(receiveBuffer);
    udp::endpoint sender;
    while (!a->ended.isSet() && !done_.isSet()) {
        auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), sender, use_nothrow);
        if (a->ended.isSet() || done_.isSet()) {
            co_return;
        }
        if (ec) {
            continue;  // an ICMP error of an earlier send; the socket itself goes on
        }
        const proto::Addr from = mux::ToAddr(sender);
        if (sendDatagramNow(a->id, from, std::span<const std::uint8_t>(buf.data(), n))) {
            continue;
        }
        OutFrame f = datagramFrame(a->id, from, std::span<const std::uint8_t>(buf.data(), n));
        if (f.payload.empty()) {
            ++obs_.datagramsDropped;
            obs_.touch();
            continue;
        }
        // Waiting here holds only this socket: its own buffer takes what comes meanwhile.
        const asiox::WaitStatus st = co_await udpOut_.push(f, Stops(done_, a->ended));
        if (!st) {
            co_return;
        }
        ++obs_.datagramsToClient;
        obs_.touch();
    }
}

bool Session::sendDatagramNow(std::uint64_t id, const proto::Addr& from,
                              std::span<const std::uint8_t> data) {
    // Only when the frame would be the writer's only one: then sealing it here puts the same
    // record on the wire, without the trip through the queue and the writer.
    if (!writerWaiting_ || silent_ || cfg_.faults.stopAnsweringAfter || done_.isSet() ||
        out_->pending() > 0 || !control_.empty() || !outbound_.empty() || !udpOut_.empty()) {
        return false;
    }
    udpAddress_.clear();
    if (mux::AppendDatagramPayload(udpAddress_, from, data.first(0)) ||
        data.size() > mux::MaxDatagramPayload) {
        ++obs_.datagramsDropped;
        obs_.touch();
        return true;
    }
    std::uint8_t header[proto::MaxFrameHeaderLen];
    auto hlen = proto::EncodeFrameHeader(header, id, proto::FrameDatagram, 0,
                                         udpAddress_.size() + data.size());
    if (!hlen) {
        close(hlen.error());
        return true;
    }
    const std::span<const std::uint8_t> pieces[] = {std::span<const std::uint8_t>(header, *hlen),
                                                    udpAddress_, data};
    if (auto ec = out_->add(pieces)) {
        close(ec);
        return true;
    }
    obs_.bytesDown += *hlen + udpAddress_.size() + data.size() + secureconn::RecordOverhead;
    if (auto ec = out_->tryFlush()) {
        close(ec);
        return true;
    }
    if (out_->pending() > 0) {
        udpOut_.readable().notifyAll();  // the writer writes the rest
    }
    ++obs_.datagramsToClient;
    obs_.touch();
    return true;
}

void Session::endAssociation(AssociationState& a) {
    a.ended.set();
    error_code ignored;
    if (a.v4) {
        a.v4->close(ignored);
    }
    if (a.v6) {
        a.v6->close(ignored);
    }
}

}  // namespace vantu::testserver
