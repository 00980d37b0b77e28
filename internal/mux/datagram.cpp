#include "mux/datagram.hpp"

#include "asiox/errors.hpp"
#include "asiox/wait.hpp"
#include "mux/errors.hpp"
#include "mux/pair.hpp"
#include "mux/pool.hpp"
#include "proto/codec.hpp"
#include "proto/errors.hpp"

namespace vantu::mux {

using asiox::Clock;
using asiox::Stops;
using asiox::WaitStatus;

boost::system::result<DatagramView> ParseDatagramPayload(std::span<const std::uint8_t> payload) {
    auto parsed = proto::ParseAddr(payload);
    if (!parsed) {
        return parsed.error();
    }
    if (parsed->addr.Port == 0) {
        return error_code(proto::Error::ErrAddr);
    }
    if (parsed->rest.size() > MaxDatagramPayload) {
        return error_code(Error::ErrDatagramTooLarge);
    }
    return DatagramView{std::move(parsed->addr), parsed->rest};
}

error_code AppendDatagramPayload(std::vector<std::uint8_t>& out, const proto::Addr& addr,
                                 std::span<const std::uint8_t> data) {
    if (data.size() > MaxDatagramPayload) {
        return Error::ErrDatagramTooLarge;
    }
    if (addr.Port == 0) {
        return proto::Error::ErrAddr;
    }
    if (auto ec = addr.AppendSYN(out)) {
        return ec;
    }
    out.insert(out.end(), data.begin(), data.end());
    return {};
}

DatagramAssociation::DatagramAssociation(std::shared_ptr<Pair> pair, std::uint64_t id)
    : pair_(std::move(pair)), id_(id), ctx_(asiox::Context::background(pair_->executor())) {}

DatagramAssociation::~DatagramAssociation() {
    Close();
}

asio::awaitable<boost::system::result<Datagram>> DatagramAssociation::ReadDatagram(
    const asiox::Context& ctx) {
    for (;;) {
        if (ctx_.isDone()) {
            co_return ctx_.err();
        }
        if (ctx.isDone()) {
            co_return ctx.err();
        }
        const Stops stops(ctx_, ctx);
        auto [st, item] = co_await in_.pop(stops);
        if (!st) {
            if (st.kind == WaitStatus::stopped) {
                continue;  // the checks above name the context that ended
            }
            co_return error_code(asiox::Error::canceled);
        }
        // A datagram that has waited too long is of no use to a real-time peer any more, and
        // one taken just as the association ended has nobody to go to.
        if (ctx_.isDone() || ctx.isDone() ||
            Clock::now() - item->at >= pair_->timing().datagramMaxAge) {
            pair_->countDatagramDrop();
            continue;
        }
        co_return std::move(*item);
    }
}

error_code DatagramAssociation::WriteDatagram(const proto::Addr& addr,
                                              std::span<const std::uint8_t> data) {
    if (ctx_.isDone()) {
        return ctx_.err();
    }
    return pair_->writeDatagram(*this, addr, data);
}

error_code DatagramAssociation::Close() {
    receiver_ = nullptr;
    const error_code queued = pair_->forgetAssociation(*this);
    ctx_.cancel();
    if (queued == Error::errUDPControl) {
        pair_->close(queued);
    }
    return {};
}

// The pair's side of associations.

asio::awaitable<boost::system::result<std::unique_ptr<DatagramAssociation>>> Pair::openDatagrams(
    const asiox::Context& ctx) {
    auto begun = beginDatagrams(ctx);
    if (!begun) {
        co_return begun.error();
    }
    std::unique_ptr<DatagramAssociation> assoc = std::move(*begun);
    const asiox::Context& own = assoc->Context();
    auto settled = [&] { return assoc->ready().isSet() || own.isDone() || ctx.isDone(); };
    const WaitStatus st = co_await asiox::waitUntil(
        settled,
        asiox::Sources(&assoc->ready().notifier(), &own.doneNotifier(), &ctx.doneNotifier()));
    if (st && assoc->ready().isSet() && !own.isDone() && !ctx.isDone()) {
        co_return std::move(assoc);
    }
    // Refused, the pair closed, or the caller gave up: the server learns it from the close.
    assoc->Close();
    if (ctx.isDone()) {
        co_return ctx.err();
    }
    if (!st) {
        co_return error_code(asiox::Error::canceled);
    }
    co_return error_code(Error::ErrDatagramDenied);
}

boost::system::result<std::unique_ptr<DatagramAssociation>> Pair::beginDatagrams(
    const asiox::Context& ctx) {
    if (ctx.isDone()) {
        return ctx.err();
    }
    if (closed_) {
        return error_code(Error::errClosed);
    }
    if ((caps_ & proto::CapUDP) == 0) {
        return error_code(Error::ErrUDPUnsupported);
    }
    if (udp_.size() >= maxPairAssociations) {
        return error_code(Error::ErrDatagramDropped);
    }
    const std::uint64_t id = nextID_;
    std::unique_ptr<DatagramAssociation> assoc(new DatagramAssociation(shared_from_this(), id));
    if (queueUDPControl(id, proto::FrameUDPOpen)) {
        // Never put into the map, so its close sends nothing.
        assoc->end();
        return error_code(Error::ErrDatagramDropped);
    }
    ++nextID_;
    udp_.emplace(id, assoc.get());
    return assoc;
}

error_code Pair::queueUDPControl(std::uint64_t id, proto::FrameType kind) {
    if (closed_) {
        return Error::errClosed;
    }
    // The frame must be on the wire in time, or the server and the client disagree about the
    // association for good: then the pair goes.
    auto timer = std::make_shared<asio::steady_timer>(ex_, timing_.udpControlTimeout);
    std::weak_ptr<Pair> weak = weak_from_this();
    timer->async_wait([weak](error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = weak.lock()) {
            self->close(Error::errUDPControl);
        }
    });
    UDPFrame item;
    item.frame.id = id;
    item.frame.type = kind;
    item.queuedAt = Clock::now();
    item.timeout = timer;
    if (!udpOut_.tryPush(item)) {
        timer->cancel();
        return Error::errUDPControl;
    }
    return {};
}

error_code Pair::writeDatagram(DatagramAssociation& assoc, const proto::Addr& addr,
                               std::span<const std::uint8_t> data) {
    if (data.size() > MaxDatagramPayload) {
        return Error::ErrDatagramTooLarge;
    }
    udpAddress_.clear();
    if (auto ec = AppendDatagramPayload(udpAddress_, addr, data.first(0))) {
        return ec;
    }
    auto it = udp_.find(assoc.id());
    if (closed_ || it == udp_.end() || it->second != &assoc) {
        return Error::errClosed;
    }
    if (!assoc.ready().isSet()) {
        return Error::ErrDatagramDenied;
    }
    // With nothing waiting for the up leg, the datagram goes straight into a record and onto
    // the wire: no trip through the queue and the writer for a datagram that would be the
    // only thing in either. The record is the same the writer would seal.
    if (writerIdle()) {
        const std::span<const std::uint8_t> payload[] = {udpAddress_, data};
        return writeNow(assoc.id(), proto::FrameDatagram, payload) ? error_code{}
                                                                   : error_code(Error::errClosed);
    }
    // A token per waiting datagram keeps the rest of the queue free for open and close frames.
    if (udpSlots_ == 0) {
        ++udpDrops_;
        return Error::ErrDatagramDropped;
    }
    UDPFrame item;
    item.frame.id = assoc.id();
    item.frame.type = proto::FrameDatagram;
    item.frame.payload.reserve(udpAddress_.size() + data.size());
    item.frame.payload.assign(udpAddress_.begin(), udpAddress_.end());
    item.frame.payload.insert(item.frame.payload.end(), data.begin(), data.end());
    item.association = assoc.Context();
    item.queuedAt = Clock::now();
    --udpSlots_;
    if (!udpOut_.tryPush(item)) {
        ++udpSlots_;
        ++udpDrops_;
        return Error::ErrDatagramDropped;
    }
    return {};
}

error_code Pair::forgetAssociation(DatagramAssociation& assoc) {
    auto it = udp_.find(assoc.id());
    if (it == udp_.end() || it->second != &assoc) {
        return {};
    }
    udp_.erase(it);
    return queueUDPControl(assoc.id(), proto::FrameUDPClose);
}

error_code Pair::dispatchUDP(const proto::Frame& f) {
    // Datagram frames belong to pairs that agreed on datagrams, name an association and carry
    // no flags; the client never accepts an association the server would open.
    if ((caps_ & proto::CapUDP) == 0 || f.StreamID == proto::ControlStream || f.Flags != 0 ||
        f.Type == proto::FrameUDPOpen) {
        return Error::errProtocol;
    }
    switch (f.Type) {
        case proto::FrameDatagram: {
            auto view = ParseDatagramPayload(f.Payload);
            if (!view) {
                return Error::errProtocol;
            }
            auto it = udp_.find(f.StreamID);
            if (it == udp_.end()) {
                return {};
            }
            DatagramAssociation& assoc = *it->second;
            if (!assoc.ready().isSet()) {
                return Error::errProtocol;
            }
            if (assoc.deliver(view->addr, view->data)) {
                return {};
            }
            Datagram d;
            d.addr = std::move(view->addr);
            d.payload.assign(view->data.begin(), view->data.end());
            d.at = Clock::now();
            if (!assoc.inbox().tryPush(d)) {
                ++udpDrops_;
            }
            return {};
        }
        case proto::FrameUDPClose: {
            if (!f.Payload.empty()) {
                return Error::errProtocol;
            }
            auto it = udp_.find(f.StreamID);
            if (it != udp_.end()) {
                DatagramAssociation* assoc = it->second;
                udp_.erase(it);
                assoc->end();
            }
            return {};
        }
        case proto::FrameUDPOpened: {
            if (!f.Payload.empty()) {
                return Error::errProtocol;
            }
            auto it = udp_.find(f.StreamID);
            if (it == udp_.end()) {
                return {};
            }
            if (it->second->ready().isSet()) {
                return Error::errProtocol;  // accepted twice
            }
            it->second->ready().set();
            return {};
        }
        default:
            return Error::errProtocol;
    }
}

bool Pair::takeDatagram(UDPFrame& item) {
    if (item.timeout) {
        return true;  // open and close frames always go out
    }
    ++udpSlots_;
    if ((item.association && item.association->isDone()) ||
        Clock::now() - item.queuedAt >= timing_.datagramMaxAge) {
        ++udpDrops_;
        return false;
    }
    return true;
}

void Pair::endAssociations() {
    auto associations = std::move(udp_);
    udp_.clear();
    for (auto& [id, assoc] : associations) {
        assoc->end();
    }
    udpOut_.drain([](UDPFrame& item) {
        if (item.timeout) {
            item.timeout->cancel();
        }
    });
}

// The pool's side: which pair carries a new association.

asio::awaitable<boost::system::result<std::unique_ptr<DatagramConn>>> Pool::OpenDatagrams(
    asiox::Context ctx) {
    const asiox::Context budget = ctx.withTimeout(cfg_.timing.datagramOpenTimeout);
    if (closed_) {
        co_return error_code(Error::ErrPoolClosed);
    }
    const std::size_t start = rr_++;
    const auto slots = slots_;
    bool healthy = false;
    std::vector<std::shared_ptr<Pair>> candidates;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::shared_ptr<Pair> pair = slots[(start + i) % slots.size()]->pair;
        if (!pair || !pair->Ready()) {
            continue;
        }
        healthy = true;
        if ((pair->caps() & proto::CapUDP) != 0) {
            candidates.push_back(std::move(pair));
        }
    }
    // Each candidate gets its share of the time left, so that one silent pair cannot use up
    // the whole budget; the last one gets whatever remains.
    error_code last;
    for (std::size_t i = 0; i < candidates.size() && !budget.isDone(); ++i) {
        const std::size_t left = candidates.size() - i;
        asiox::Context attempt = budget;
        if (left > 1) {
            const auto remaining = budget.deadline() - Clock::now();
            attempt = budget.withTimeout(remaining / static_cast<Clock::rep>(left));
        }
        auto assoc = co_await candidates[i]->openDatagrams(attempt);
        if (assoc) {
            co_return std::unique_ptr<DatagramConn>(std::move(*assoc));
        }
        last = assoc.error();
    }
    if (budget.isDone()) {
        co_return budget.err();
    }
    if (last) {
        co_return last;
    }
    co_return error_code(healthy ? Error::ErrUDPUnsupported : Error::ErrNoHealthyPair);
}

}  // namespace vantu::mux
