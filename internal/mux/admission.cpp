/*
 * Runs the client's side of the opening exchange on two connections, one for sending and one for
 * receiving. `handshake` sets a common deadline, creates the writer and then the reader, and hands
 * both to `clientAdmission`, which sends a hello and has `readHello` check the reply. Writer and
 * reader must exist first, because the device proof takes the salts of both directions.
 */
#include "mux/admission.hpp"

#include "mux/errors.hpp"
#include "proto/errors.hpp"
#include "textx/big_endian.hpp"

#include <algorithm>
#include <array>

namespace vantu::mux {

void Hello::AppendPayload(std::vector<std::uint8_t>& b) const {
    b.push_back(Version);
    b.insert(b.end(), SessionID.begin(), SessionID.end());
    b.push_back(static_cast<std::uint8_t>(Role));
    textx::appendBE32(b, Caps);
    b.insert(b.end(), Extra.begin(), Extra.end());
}

boost::system::result<Hello> ParseHello(std::span<const std::uint8_t> p) {
    // The fixed part is 1 byte of version, 16 of session id, 1 of role and 4 of capabilities, 22
    // in all, so the reads below stay in bounds. Exactly 22 bytes give an empty `Extra`. The
    // version and role are judged in `readHello`, not here.
    if (p.size() < 22) {
        return Error::errProtocol;
    }
    Hello h;
    h.Version = p[0];
    std::copy_n(p.begin() + 1, h.SessionID.size(), h.SessionID.begin());
    h.Role = static_cast<proto::Role>(p[17]);
    h.Caps = textx::loadBE32(&p[18]);
    h.Extra.assign(p.begin() + 22, p.end());
    return h;
}

asio::awaitable<error_code> writeHandshakeFrame(secureconn::Writer& w, const proto::Frame& f) {
    // `buf` lives in the coroutine frame, so the span given to `WriteRecord` stays valid while the
    // write is suspended.
    std::vector<std::uint8_t> buf;
    if (auto ec = f.Append(buf)) {
        co_return ec;
    }
    const error_code ec = co_await w.WriteRecord(std::span<const std::uint8_t>(buf));
    co_return ec;
}

asio::awaitable<boost::system::result<Hello>> readHello(secureconn::Reader& r, proto::Role role) {
    auto record = co_await r.ReadRecord();
    if (!record) {
        co_return record.error();
    }
    auto parsed = proto::ParseFrame(*record);
    // These checks come before the type is looked at, so an RST on another stream or with flags
    // set is a protocol error, not an admission error.
    if (!parsed || !parsed->rest.empty() || parsed->frame.StreamID != proto::ControlStream ||
        parsed->frame.Flags != 0) {
        co_return Error::errProtocol;
    }
    const proto::Frame& f = parsed->frame;
    if (f.Type == proto::FrameRST) {
        if (f.Payload.size() == 1) {
            if (auto admission = proto::AdmissionError(f.Payload[0])) {
                co_return admission;
            }
        }
        co_return Error::errProtocol;
    }
    if (f.Type != proto::FrameHELLO) {
        co_return Error::errProtocol;
    }
    auto hello = ParseHello(f.Payload);
    if (!hello || hello->Version != proto::Version || hello->Role != role) {
        co_return Error::errProtocol;
    }
    co_return std::move(*hello);
}

asio::awaitable<boost::system::result<std::uint32_t>> clientAdmission(
    secureconn::Reader& r, secureconn::Writer& w, const SessionID& sid,
    const proto::DeviceSigner* device, std::uint32_t caps) {
    Hello mine;
    mine.SessionID = sid;
    mine.Role = proto::RoleUp;
    mine.Caps = caps;
    if (device != nullptr) {
        auto proof = proto::DeviceProof(*device, sid, w.GetSalt(), r.GetSalt());
        if (!proof) {
            co_return proof.error();
        }
        mine.Extra = std::move(*proof);
    }
    std::vector<std::uint8_t> payload;
    mine.AppendPayload(payload);
    proto::Frame f{proto::ControlStream, proto::FrameHELLO, 0, payload};
    const error_code sent = co_await writeHandshakeFrame(w, f);
    if (sent) {
        co_return sent;
    }
    auto theirs = co_await readHello(r, proto::RoleDown);
    if (!theirs) {
        co_return theirs.error();
    }
    if (theirs->SessionID != sid) {
        co_return Error::errProtocol;
    }
    // Only capabilities named by both sides survive: 0b011 and 0b110 give 0b010.
    co_return caps & theirs->Caps;
}

namespace {

void closeBoth(const Leg& up, const Leg& down) {
    up->close();
    down->close();
}

// A failure caused by the context's end (it closed the legs) reports the context's error.
error_code failed(const asiox::Context& ctx, const Leg& up, const Leg& down, error_code ec) {
    // The context's callback may have closed the legs already, so `close` has to tolerate a second
    // call.
    closeBoth(up, down);
    return ctx.isDone() ? ctx.err() : ec;
}

}  // namespace

// The context, legs and session id are references and `psk` is a span, so the caller must keep
// them alive until the coroutine ends.
asio::awaitable<boost::system::result<Handshake>> handshake(
    const asiox::Context& ctx, const Leg& up, const Leg& down, std::span<const std::uint8_t> psk,
    const proto::DeviceSigner* device, std::uint32_t caps, const SessionID& sid,
    asiox::Clock::duration timeout) {
    // Registered before the first wait, so that a cancel during any step closes the legs. The
    // callback holds its own copies of them.
    asiox::Registration onCancel = ctx.afterCancel([up, down] { closeBoth(up, down); });
    // Both legs share one deadline, the earlier of the limit and the context's deadline; a
    // leg that runs past it fails with its own "i/o timeout".
    const asiox::TimePoint deadline = ctx.withTimeout(timeout).deadline();
    up->setDeadline(deadline);
    down->setDeadline(deadline);

    // The server sends its salt without waiting for ours, so ours goes first.
    auto writer = co_await secureconn::Writer::NewWriter(*up, psk, proto::RoleUp);
    if (!writer) {
        co_return failed(ctx, up, down, writer.error());
    }
    auto reader = co_await secureconn::Reader::NewReader(*down, psk, proto::RoleDown);
    if (!reader) {
        co_return failed(ctx, up, down, reader.error());
    }
    auto agreed = co_await clientAdmission(*reader, *writer, sid, device, caps);
    if (!agreed) {
        co_return failed(ctx, up, down, agreed.error());
    }
    // The deadline was for the handshake alone; left in place, it would later cut off the running
    // pair.
    up->setDeadline(asiox::noDeadline);
    down->setDeadline(asiox::noDeadline);
    // The context can end after the last read has succeeded, when its callback has closed the
    // legs; without this test they would be returned as a success.
    if (ctx.isDone()) {
        closeBoth(up, down);
        co_return ctx.err();
    }
    co_return Handshake{std::move(*writer), std::move(*reader), *agreed};
}

}  // namespace vantu::mux
