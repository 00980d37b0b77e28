// The server's side of leg pairing and the handshake: answers, refusals, device proofs and
// the faults that hit the handshake.
#include "asiox/errors.hpp"
#include "harness.hpp"
#include "proto/device.hpp"
#include "secureconn/errors.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <string>

namespace vantu::testserver::testing {
namespace {

using asiox::use_nothrow;
using vantu::testing::runCoro;
using namespace std::chrono_literals;

// A device key of the kind the client keeps: P-256, DER public key, DER signatures.
class P256Signer final : public proto::DeviceSigner {
public:
    explicit P256Signer(std::string name) : name_(std::move(name)), key_(EVP_EC_gen("P-256")) {}
    ~P256Signer() override { EVP_PKEY_free(key_); }
    std::string Name() const override { return name_; }
    std::vector<std::uint8_t> PublicKey() const override {
        // With a null output i2d_PUBKEY only returns the encoded length, which sizes the buffer
        // for the second call.
        const int len = i2d_PUBKEY(key_, nullptr);
        // A failed call returns a negative length, which would turn into a huge size in the cast;
        // max makes it zero.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(len, 0)));
        // i2d_PUBKEY moves the pointer it is given past the bytes it wrote, so it gets a copy and
        // not the vector's own pointer.
        unsigned char* p = out.data();
        i2d_PUBKEY(key_, &p);
        return out;
    }
    // Signs in two passes: the first asks for the largest size, the second writes the signature.
    // Any failure gives an empty vector.
    std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> message) const override {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        std::size_t len = 0;
        std::vector<std::uint8_t> sig;
        // The call with a null buffer only queries the size and leaves the context usable for the
        // real signature.
        if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestSign(md, nullptr, &len, message.data(), message.size()) == 1) {
            sig.resize(len);
            if (EVP_DigestSign(md, sig.data(), &len, message.data(), message.size()) == 1) {
                // A DER ECDSA signature varies in length. For P-256 the first pass reports at most
                // 72 bytes, and the signature may take 70, so the unused tail is cut off or it
                // would be sent as part of the signature.
                sig.resize(len);
            } else {
                sig.clear();
            }
        }
        // No branch above returns early, so the context is freed on failure too.
        EVP_MD_CTX_free(md);
        return sig;
    }

private:
    std::string name_;
    // Owned by this object and freed in the destructor. The signer must not be copied, since both
    // copies would free the same key; the tests share it through a shared_ptr.
    EVP_PKEY* key_;
};

// ---- Accepting ---------------------------------------------------------------------------

struct AcceptCase {
    const char* name;
    // What the server offers in its hello. The client sends CapUDP in each row, so the first row
    // shows that the server answers with its own caps, 0, and does not echo the client's.
    std::uint32_t serverCaps;
    bool downFirst;
};

asio::awaitable<void> acceptCase(AcceptCase c) {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    cfg.caps = c.serverCaps;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server, c.downFirst);
    EXPECT_TRUE(client.has_value());
    if (client) {
        TestClient& cl = **client;
        const auto r94 = co_await cl.openRecords();
        EXPECT_FALSE(r94);
        // The empty vector stands for a hello without a proof, which is recorded below as Absent.
        const auto r95 = co_await cl.sendHello(proto::CapUDP, std::vector<std::uint8_t>());
        EXPECT_FALSE(r95);
        auto frames = co_await cl.readRecord();
        EXPECT_TRUE(frames.has_value());
        if (frames) {
            EXPECT_EQ(frames->size(), 1u);
            const OwnedFrame& f = frames->front();
            EXPECT_EQ(f.id, 0u);
            EXPECT_EQ(f.type, proto::FrameHELLO);
            EXPECT_EQ(f.flags, 0);
            // Comparing the whole payload checks the session id, the server's role and its caps
            // together.
            EXPECT_EQ(f.payload, HelloPayload(cl.sessionID(), proto::RoleDown, c.serverCaps));
        }
        Observations& obs = server->observed();
        std::function<bool()> accepted = [&obs] { return obs.pairsAccepted == 1; };
        // The client can hold the answer before the server has counted the pair, so the count is
        // waited for and not read at once.
        const bool seen = co_await WaitObserved(obs, accepted);
        EXPECT_TRUE(seen);
        EXPECT_EQ(obs.hellos.size(), 1u);
        // The size check above does not stop the test, so this guards the indexing when no hello
        // was recorded.
        if (!obs.hellos.empty()) {
            EXPECT_EQ(obs.hellos[0].caps, proto::CapUDP);
            EXPECT_EQ(obs.hellos[0].proof, ProofVerdict::Absent);
            EXPECT_TRUE(obs.hellos[0].keyHint.empty());
            EXPECT_EQ(obs.hellos[0].answer, 0);
        }
    }
    co_await server->stop();
}

TEST(TestServerHandshake, AnswersTheClientHelloWithOneServerHello) {
    const AcceptCase cases[] = {
        {"no caps, up leg first", 0, false},
        {"UDP cap, up leg first", proto::CapUDP, false},
        {"no caps, down leg first", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runCoro([c] { return acceptCase(c); });
    }
}

// ---- Refusing ----------------------------------------------------------------------------

asio::awaitable<void> refuseCase(std::uint8_t code) {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    cfg.admission = AdmissionPolicy::Refuse;
    cfg.refuseCode = code;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        TestClient& cl = **client;
        const auto r144 = co_await cl.openRecords();
        EXPECT_FALSE(r144);
        const auto r145 = co_await cl.sendHello(0, std::vector<std::uint8_t>());
        EXPECT_FALSE(r145);
        auto frames = co_await cl.readRecord();
        EXPECT_TRUE(frames.has_value());
        if (frames) {
            EXPECT_EQ(frames->size(), 1u);
            EXPECT_EQ(frames->front().id, 0u);
            EXPECT_EQ(frames->front().type, proto::FrameRST);
            // This constructor takes a count and a value: one byte holding the code, with nothing
            // after it.
            EXPECT_EQ(frames->front().payload, std::vector<std::uint8_t>(1, code));
        }
        // Nothing follows the refusal: the down leg ends.
        auto next = co_await cl.readRecord();
        EXPECT_FALSE(next.has_value());
        if (!next) {
            // An end of stream shows that the server closed the leg after a complete record; a cut
            // record or a silent leg would fail differently.
            EXPECT_EQ(next.error(), asio::error::eof);
        }
        EXPECT_EQ(server->observed().pairsRefused, 1u);
        EXPECT_EQ(server->observed().pairsAccepted, 0u);
    }
    co_await server->stop();
}

TEST(TestServerHandshake, RefusesWithTheConfiguredAdmissionCodeAndCloses) {
    for (std::uint8_t code = 1; code <= 4; ++code) {
        // The cast is needed because a uint8_t prints as a character, and codes 1 to 4 are
        // unprintable.
        SCOPED_TRACE(static_cast<int>(code));
        runCoro([code] { return refuseCase(code); });
    }
}

// ---- Device proofs -----------------------------------------------------------------------

enum class ProofKind { ValidV1, ValidV2, BadSignature, OtherPair, None, Garbage };

struct ProofCase {
    const char* name;
    ProofKind kind;
    // What the server should record about the proof. It is kept apart from accepted because
    // Invalid, Absent and Malformed all lead to the same refusal, and only the verdict tells them
    // apart.
    ProofVerdict verdict;
    bool accepted;
};

asio::awaitable<void> proofCase(ProofCase c) {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    cfg.admission = AdmissionPolicy::RequireDeviceProof;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        TestClient& cl = **client;
        // This has to come before the proof is made: the proof covers both salts, and they are
        // known only once the records are open.
        const auto r194 = co_await cl.openRecords();
        EXPECT_FALSE(r194);
        auto signer = std::make_shared<P256Signer>("MacBook");
        std::shared_ptr<proto::DeviceSigner> device = signer;
        if (c.kind == ProofKind::ValidV2) {
            // The wrapper adds the OS name and keeps the same key; with it the proof takes the
            // version 2 form.
            device = proto::WithDeviceOS(signer, "macOS 14.5");
        }
        // A session id that neither leg carries. In the OtherPair row the signature is correct in
        // itself but made over this id, so checking it against the real pair must fail.
        const SessionID other = NewSession();
        std::span<const std::uint8_t, proto::SessionIDLen> signedID(
            c.kind == ProofKind::OtherPair ? other : cl.sessionID());
        auto proof = proto::DeviceProof(*device, signedID, cl.upSalt(), cl.downSalt()).value();
        if (c.kind == ProofKind::BadSignature) {
            // A byte inside the signature's integers, past the DER header.
            const std::size_t sigStart = 3 + proof[1];
            // One flipped bit in an integer leaves the lengths as they were, so the proof still
            // parses and the verdict is Invalid, not Malformed.
            proof[sigStart + 10] ^= 0x40;
        }
        if (c.kind == ProofKind::None) {
            proof.clear();
        }
        if (c.kind == ProofKind::Garbage) {
            // The two bytes after the version claim 200 and 70 bytes, but three follow, so parsing
            // stops before any signature is checked.
            proof = {1, 200, 70, 1, 2, 3};
        }
        const auto r215 = co_await cl.sendHello(0, proof);
        EXPECT_FALSE(r215);
        auto frames = co_await cl.readRecord();
        EXPECT_TRUE(frames.has_value());
        if (frames && frames->size() == 1) {
            EXPECT_EQ(frames->front().type, c.accepted ? proto::FrameHELLO : proto::FrameRST);
            if (!c.accepted) {
                // Each failed proof is refused with code 1, whatever its verdict.
                EXPECT_EQ(frames->front().payload, std::vector<std::uint8_t>(1, 1));
            }
        }
        const auto& hellos = server->observed().hellos;
        EXPECT_EQ(hellos.size(), 1u);
        if (!hellos.empty()) {
            EXPECT_EQ(hellos[0].proof, c.verdict);
            // The server keeps the bytes as they came, including an altered or malformed proof and
            // the empty one.
            EXPECT_EQ(hellos[0].extra, proof);
            if (c.accepted) {
                EXPECT_EQ(hellos[0].deviceName, "MacBook");
                // A version 1 proof carries no OS name, so the field stays empty while the device
                // name is still filled in.
                EXPECT_EQ(hellos[0].deviceOS, c.kind == ProofKind::ValidV2 ? "macOS 14.5" : "");
            }
        }
    }
    co_await server->stop();
}

TEST(TestServerHandshake, RequiresAValidDeviceProofWhenConfigured) {
    const ProofCase cases[] = {
        {"valid version 1 proof", ProofKind::ValidV1, ProofVerdict::Valid, true},
        {"valid version 2 proof", ProofKind::ValidV2, ProofVerdict::Valid, true},
        {"signature altered", ProofKind::BadSignature, ProofVerdict::Invalid, false},
        {"proof made for another pair", ProofKind::OtherPair, ProofVerdict::Invalid, false},
        {"no proof", ProofKind::None, ProofVerdict::Absent, false},
        {"lengths beyond the proof", ProofKind::Garbage, ProofVerdict::Malformed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runCoro([c] { return proofCase(c); });
    }
}

// ---- Bad hellos --------------------------------------------------------------------------

struct BadHelloCase {
    const char* name;
    // The stream the HELLO frame is sent on. A correct hello has id 0, version 1, role 1 and the
    // session of its legs; each row departs from that in one field, so a drop can be put down to
    // that field.
    std::uint64_t id;
    std::uint8_t version;
    std::uint8_t role;
    bool otherSession;
};

asio::awaitable<void> badHelloCase(BadHelloCase c) {
    auto ex = co_await asio::this_coro::executor;
    auto server = Server::create(ex, BaseConfig()).value();
    server->start();
    auto client = co_await Connect(*server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        TestClient& cl = **client;
        const auto r271 = co_await cl.openRecords();
        EXPECT_FALSE(r271);
        const SessionID sid = c.otherSession ? NewSession() : cl.sessionID();
        auto payload = HelloPayload(sid, c.role, 0);
        // HelloPayload takes no version, so the first byte of the payload is overwritten; three of
        // the four rows write 1 here.
        payload[0] = c.version;
        const auto r275 = co_await cl.sendFrame(c.id, proto::FrameHELLO, payload);
        EXPECT_FALSE(r275);
        // No answer at all: the pair is dropped.
        auto frames = co_await cl.readRecord();
        EXPECT_FALSE(frames.has_value());
        // A malformed hello is not recorded at all, unlike a well-formed one with a failed proof,
        // which is recorded and answered with RST.
        EXPECT_EQ(server->observed().hellos.size(), 0u);
    }
    co_await server->stop();
}

TEST(TestServerHandshake, DropsThePairOnAMalformedHello) {
    const BadHelloCase cases[] = {
        {"stream id 1", 1, 1, 1, false},
        {"version 2", 0, 2, 1, false},
        {"role 2", 0, 1, 2, false},
        {"another session id", 0, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runCoro([c] { return badHelloCase(c); });
    }
}

// ---- Pairing -----------------------------------------------------------------------------

asio::awaitable<std::unique_ptr<asiox::TcpStream>> rawLeg(asio::ip::tcp::endpoint ep,
                                                          std::vector<std::uint8_t> preamble) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect(ep, use_nothrow);
    auto leg = std::make_unique<asiox::TcpStream>(std::move(sock));
    // The buffer points into the preamble parameter, which is taken by value and so stays in the
    // coroutine's frame until the write is done.
    co_await asiox::writeAll(*leg, asiox::ConstBuffers::of(asio::buffer(preamble)));
    // The stream owns the socket, so the caller has to hold on to the leg for as long as the
    // connection should stay open.
    co_return leg;
}

// Lays out the opening bytes of a leg: the role in byte 0, then the session id from byte 1. The
// role is not checked, which lets badRole send a 3.
std::vector<std::uint8_t> preamble(std::uint8_t role, const SessionID& sid) {
    std::vector<std::uint8_t> p(preambleLen);
    p[0] = role;
    std::copy(sid.begin(), sid.end(), p.begin() + 1);
    return p;
}

asio::awaitable<void> lonelyLeg() {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    // Shortened so that the test does not sit through the normal wait for a partner.
    cfg.durations.pairWait = 100ms;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto leg = co_await rawLeg(server->localEndpoint(), preamble(proto::RoleUp, NewSession()));
    const auto r322 = co_await DrainLeg(*leg);
    // Zero bytes means that not even a salt was sent: the server does not write to a leg that has
    // no partner.
    EXPECT_EQ(r322, 0u);
    EXPECT_EQ(server->observed().legsRejected, 1u);
    co_await server->stop();
}

TEST(TestServerPairing, ClosesALegWhosePartnerDoesNotArrive) {
    runCoro(lonelyLeg);
}

asio::awaitable<void> duplicateLeg() {
    auto ex = co_await asio::this_coro::executor;
    auto server = Server::create(ex, BaseConfig()).value();
    server->start();
    const SessionID sid = NewSession();
    auto first = co_await rawLeg(server->localEndpoint(), preamble(proto::RoleDown, sid));
    auto second = co_await rawLeg(server->localEndpoint(), preamble(proto::RoleDown, sid));
    // The drain returns when the server closes the second leg, so the refusal is complete before
    // the up leg connects.
    const auto r336 = co_await DrainLeg(*second);
    EXPECT_EQ(r336, 0u);
    // The first leg is still waiting for an up leg; a correct one completes the pair.
    auto up = co_await rawLeg(server->localEndpoint(), preamble(proto::RoleUp, sid));
    std::vector<std::uint8_t> salt(proto::SaltLen);
    // The salt arriving on the first leg proves that the duplicate neither replaced nor closed it.
    // async_read finishes only with the whole salt or an error.
    auto [ec, n] = co_await asio::async_read(*first, asio::buffer(salt), use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, proto::SaltLen);
    // Just the duplicate counts as rejected; the two legs that formed the pair do not.
    EXPECT_EQ(server->observed().legsRejected, 1u);
    co_await server->stop();
}

TEST(TestServerPairing, RefusesASecondLegWithTheSameRole) {
    runCoro(duplicateLeg);
}

asio::awaitable<void> badRole() {
    auto ex = co_await asio::this_coro::executor;
    auto server = Server::create(ex, BaseConfig()).value();
    server->start();
    // The session id is fresh and the preamble has its full length, so the role is the one thing
    // wrong with it.
    auto leg = co_await rawLeg(server->localEndpoint(), preamble(3, NewSession()));
    const auto r354 = co_await DrainLeg(*leg);
    EXPECT_EQ(r354, 0u);
    EXPECT_EQ(server->observed().legsRejected, 1u);
    co_await server->stop();
}

TEST(TestServerPairing, ClosesALegWithAnUnknownRole) {
    runCoro(badRole);
}

asio::awaitable<void> silentClient() {
    auto ex = co_await asio::this_coro::executor;
    Config cfg = BaseConfig();
    // Shortened like the pairing wait, so that the limit is reached quickly.
    cfg.durations.handshake = 100ms;
    auto server = Server::create(ex, std::move(cfg)).value();
    server->start();
    auto client = co_await Connect(*server);
    EXPECT_TRUE(client.has_value());
    if (client) {
        // The salt comes at once; without a hello the pair ends at the handshake limit.
        const auto got = co_await DrainLeg((*client)->down());
        // Exactly the salt: when the limit passes, the server closes the leg without sending a
        // refusal first.
        EXPECT_EQ(got, proto::SaltLen);
        EXPECT_EQ(server->observed().hellos.size(), 0u);
    }
    co_await server->stop();
}

TEST(TestServerHandshake, EndsAPairWhoseHelloDoesNotComeInTime) {
    runCoro(silentClient);
}

}  // namespace
}  // namespace vantu::testserver::testing
