// The server's half of the pair handshake: salts, the client hello, the admission decision
// and the one-record answer.
#include "asiox/errors.hpp"
#include "proto/errors.hpp"
#include "testserver/device_check.hpp"
#include "testserver/errors.hpp"
#include "testserver/session.hpp"
#include "textx/big_endian.hpp"

#include <algorithm>

namespace vantu::testserver {
namespace {

// The fixed part of a hello: version, session id, role, capabilities.
constexpr std::size_t helloFixedLen = 1 + proto::SessionIDLen + 1 + 4;

}  // namespace

// Has to succeed before writeFrame or out_->salt() is used, because out_ is filled here. The salt
// is counted only once NewWriter has succeeded.
asio::awaitable<error_code> Session::openWriter() {
    auto writer = co_await secureconn::Writer::NewWriter(*down_, cfg_.psk, proto::RoleDown);
    if (!writer) {
        co_return writer.error();
    }
    out_.emplace(*down_, std::move(*writer), cfg_.faults.corruptRecord);
    obs_.bytesDown += proto::SaltLen;
    co_return error_code{};
}

// Needs reader_ to be set. Read and parse errors are passed on unchanged; a frame that parses but
// breaks the rules for a hello becomes errProtocol.
asio::awaitable<boost::system::result<HelloSeen>> Session::readHello() {
    auto record = co_await reader_->ReadRecord();
    if (!record) {
        co_return record.error();
    }
    obs_.bytesUp += record->size();
    auto parsed = proto::ParseFrame(*record);
    if (!parsed) {
        co_return parsed.error();
    }
    const proto::Frame& f = parsed->frame;
    const auto p = f.Payload;
    // Exactly one HELLO on stream 0 with flags 0, from an up leg of this very pair.
    if (!parsed->rest.empty() || f.Type != proto::FrameHELLO || f.StreamID != 0 || f.Flags != 0 ||
        p.size() < helloFixedLen || p[0] != proto::Version || p[17] != proto::RoleUp ||
        !std::equal(sid_.begin(), sid_.end(), p.begin() + 1)) {
        co_return Error::errProtocol;
    }
    HelloSeen hello;
    hello.sessionID = sid_;
    // Offset 18 lies behind the version byte, the 16 bytes of session id and the role byte at 17.
    // The length check above has already ensured 22 bytes, so these four exist; 00 00 00 05 loads
    // as 5.
    hello.caps = textx::loadBE32(p.data() + 18);
    // What follows the fixed 22 bytes is kept as it came for CheckDeviceProof; a hello of exactly
    // 22 bytes leaves it empty.
    hello.extra.assign(p.begin() + helloFixedLen, p.end());
    hello.keyHint = keyHint_;
    co_return hello;
}

// Gives 0 to admit the pair, otherwise the code the client gets in the RST. A configured admit
// callback replaces the policy altogether.
std::uint8_t Session::decide(const HelloSeen& hello) const {
    if (cfg_.admit) {
        return cfg_.admit(hello);
    }
    switch (cfg_.admission) {
        case AdmissionPolicy::Accept:
            return 0;
        case AdmissionPolicy::Refuse:
            return cfg_.refuseCode;
        case AdmissionPolicy::RequireDeviceProof:
            return hello.proof == ProofVerdict::Valid ? 0 : 1;
    }
    return 1;
}

// Builds the whole record before touching the leg, so an Append error sends nothing.
asio::awaitable<error_code> Session::writeFrame(proto::FrameType type,
                                                std::span<const std::uint8_t> payload) {
    proto::Frame f;
    f.Type = type;
    f.Payload = payload;
    std::vector<std::uint8_t> record;
    if (auto ec = f.Append(record)) {
        co_return ec;
    }
    const auto ec = co_await out_->write(record);
    obs_.bytesDown += record.size() + secureconn::RecordOverhead;
    co_return ec;
}

asio::awaitable<error_code> Session::handshake() {
    // One absolute deadline covers both legs and the steps up to the answer. It is not renewed in
    // between, so slow progress does not extend it.
    const auto deadline = asiox::Clock::now() + cfg_.durations.handshake;
    up_->setDeadline(deadline);
    down_->setDeadline(deadline);
    // The down-leg salt goes out at once: the client waits for it before it says anything.
    if (!cfg_.faults.saltAfterHello) {
        const error_code ec = co_await openWriter();
        if (ec) {
            co_return ec;
        }
    }
    auto reader = co_await secureconn::Reader::NewReader(*up_, cfg_.psk, proto::RoleUp);
    if (!reader) {
        co_return reader.error();
    }
    reader_.emplace(std::move(*reader));
    auto hello = co_await readHello();
    if (!hello) {
        co_return hello.error();
    }
    // The late salt still has to go out before the proof check, which reads out_->salt().
    if (cfg_.faults.saltAfterHello) {
        const error_code ec = co_await openWriter();
        if (ec) {
            co_return ec;
        }
    }
    const DeviceCheck check =
        CheckDeviceProof(hello->extra, sid_, reader_->GetSalt(), out_->salt());
    hello->proof = check.verdict;
    hello->proofVersion = check.version;
    hello->deviceName = check.name;
    hello->deviceOS = check.os;
    // Under RequireDeviceProof the decision depends on the verdict, so the proof fields are filled
    // in first.
    hello->answer = decide(*hello);
    hello_ = *hello;
    // Recorded before the answer is written, so refused pairs and pairs whose answer fails are
    // listed too.
    obs_.hellos.push_back(*hello);
    obs_.touch();

    // The code travels as a one-byte RST payload. A refusal ends in an error even when the write
    // succeeds, so the caller cannot take it for a finished handshake; a write error takes
    // precedence over errRefused.
    if (hello->answer != 0) {
        const std::uint8_t code[] = {hello->answer};
        const error_code ec = co_await writeFrame(proto::FrameRST, code);
        ++obs_.pairsRefused;
        obs_.touch();
        log_.info("pair_refused", {{"code", static_cast<int>(hello->answer)}});
        co_return ec ? ec : make_error_code(Error::errRefused);
    }
    std::vector<std::uint8_t> answer;
    answer.reserve(helloFixedLen);
    answer.push_back(proto::Version);
    answer.insert(answer.end(), sid_.begin(), sid_.end());
    answer.push_back(proto::RoleDown);
    // Highest byte first, as readHello expects it from the client: 0x01020304 becomes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) {
        answer.push_back(static_cast<std::uint8_t>(cfg_.caps >> shift));
    }
    const error_code ec = co_await writeFrame(proto::FrameHELLO, answer);
    if (ec) {
        co_return ec;
    }
    up_->setDeadline(asiox::noDeadline);
    down_->setDeadline(asiox::noDeadline);
    // These bytes become a record as they are, without a frame from writeFrame around them, and
    // after the handshake deadline has been lifted.
    if (!cfg_.faults.recordAfterHello.empty()) {
        const error_code extraEc = co_await out_->write(cfg_.faults.recordAfterHello);
        obs_.bytesDown += cfg_.faults.recordAfterHello.size() + secureconn::RecordOverhead;
        if (extraEc) {
            co_return extraEc;
        }
    }
    co_return error_code{};
}

}  // namespace vantu::testserver
