/*
 * Runs the access check against a one-request HTTP server on loopback and expects true only for a
 * correct signature. runCase opens the acceptor, spawns serveOnce, awaits the check, then inspects
 * the request that the server left in Seen. The server signs what it received, so a valid answer
 * covers the very challenge that this request carried. Two further tests cover a refused
 * connection and the byte layout of the signed message.
 */
#include "accessstatus/accessstatus.hpp"

#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "proto/key.hpp"
#include "support/run_coro.hpp"
#include "textx/hex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace vantu::accessstatus {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// An Ed25519 key pair of the test's own, standing in for the service operator's.
struct SigningKey {
    SigningKey() : pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
        std::size_t len = pub.size();
        EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
    }
    ~SigningKey() { EVP_PKEY_free(pkey); }
    // A copy would free the same pkey a second time.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string sign(std::span<const std::uint8_t> msg) const {
        std::string sig(signatureSize, '\0');
        std::size_t len = sig.size();
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named here and the whole message goes
        // through the one-shot EVP_DigestSign.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, msg.data(),
                       msg.size());
        EVP_MD_CTX_free(md);
        return sig;
    }

    EVP_PKEY* pkey;
    PublicKey pub{};
};

const std::vector<std::uint8_t> psk(32, 7);

// How the in-test server answers one request.
enum class Answer { Valid, LongBody, OtherChallenge, OtherKey, NoContent, Redirect, Silent };

struct Seen {
    http::request<http::string_body> request;
    bool got = false;
};

// Each line in extra must bring its own CRLF, because the blank line that ends the headers follows
// directly.
std::string response(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Serves one connection at most. On an accept or read error it returns with seen.got still false,
// which runCase reports as a failure.
asio::awaitable<void> serveOnce(tcp::acceptor& acceptor, Answer answer, const SigningKey& key,
                                Seen& seen, asiox::Context stop) {
    auto [aec, sock] = co_await acceptor.async_accept(asiox::use_nothrow);
    if (aec) {
        co_return;
    }
    boost::beast::flat_buffer buf;
    auto [rec, rn] = co_await http::async_read(sock, buf, seen.request, asiox::use_nothrow);
    if (rec) {
        co_return;
    }
    seen.got = true;
    Body body{};
    const std::string& got = seen.request.body();
    // A short request leaves zeros at the end and a long one is cut, so the copy stays inside
    // body; runCase checks the real size.
    std::copy_n(got.begin(), std::min(got.size(), body.size()), body.begin());
    Body other = body;
    // Flips one bit in the first byte after the key hint, so the signature is genuine but covers a
    // different statement.
    other[hintSize] ^= 1;
    const SigningKey stranger;

    std::string out;
    switch (answer) {
        case Answer::Valid:
            out = response(200, key.sign(signedMessage(body)));
            break;
        case Answer::LongBody:
            // The leading bytes are a valid signature; only the extra byte gives the check a
            // reason to refuse.
            out = response(200, key.sign(signedMessage(body)) + "x");
            break;
        case Answer::OtherChallenge:
            out = response(200, key.sign(signedMessage(other)));
            break;
        case Answer::OtherKey:
            out = response(200, stranger.sign(signedMessage(body)));
            break;
        case Answer::NoContent:
            out = "HTTP/1.1 204 No Content\r\n\r\n";
            break;
        case Answer::Redirect:
            // The signature is valid here too, so the refusal must come from the status.
            out = response(302, key.sign(signedMessage(body)), "Location: /v1/access-status\r\n");
            break;
        case Answer::Silent:
            // Holds the connection open without answering, until runCase cancels stop.
            co_await asiox::sleepFor(stop, 10s);
            co_return;
    }
    co_await asio::async_write(sock, asio::buffer(out), asiox::use_nothrow);
}

struct Case {
    const char* name;
    Answer answer;
    bool want;
};

asio::awaitable<void> runCase(Case c) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    const SigningKey key;
    Seen seen;
    const asiox::Context stop = asiox::Context::background(ex);
    // The acceptor already listens, so the check can connect even before serveOnce reaches its
    // accept.
    asio::co_spawn(ex, serveOnce(acceptor, c.answer, key, seen, stop), asiox::Rethrow());

    // 300 ms is far below the silent server's 10 s, so that case need not wait for the server to
    // finish.
    const mux::CheckAccessFunc check = NewCheck(address, key.pub, psk, nullptr, 300ms);
    const bool ended = co_await check(asiox::Context::background(ex));
    // Wakes a silent server from its sleep; closing the acceptor ends an accept that no client
    // ever reached.
    stop.cancel();
    acceptor.close();
    EXPECT_EQ(ended, c.want) << c.name;
    EXPECT_TRUE(seen.got) << c.name;
    // The ASSERT macros use a plain return, which a coroutine cannot contain, so the condition is
    // tested again and left with co_return.
    if (!seen.got) {
        co_return;
    }
    const auto& req = seen.request;
    EXPECT_EQ(req.method(), http::verb::post);
    EXPECT_EQ(req.target(), "/v1/access-status");
    EXPECT_EQ(req[http::field::host], address);
    EXPECT_EQ(req[http::field::user_agent], userAgent);
    EXPECT_FALSE(req.keep_alive());
    EXPECT_TRUE(req[http::field::accept_encoding].empty());
    EXPECT_EQ(req.body().size(), bodySize);
    // Without this exit a short body would let the hint comparison below read past its end.
    if (req.body().size() != bodySize) {
        co_return;
    }
    // The body starts with the key hint in binary form.
    const auto* body = reinterpret_cast<const std::uint8_t*>(req.body().data());
    EXPECT_EQ(textx::hexEncode(std::span(body, hintSize)), proto::KeyHint(psk));
}

TEST(AccessStatusCheck, AnswersTrueOnlyForAFreshSignatureOfExactlySixtyFourBytes) {
    const Case cases[] = {
        {"valid signature", Answer::Valid, true},
        {"65-byte body", Answer::LongBody, false},
        {"signature over another challenge", Answer::OtherChallenge, false},
        {"signature by another key", Answer::OtherKey, false},
        {"204", Answer::NoContent, false},
        {"redirect", Answer::Redirect, false},
        {"silent server", Answer::Silent, false},
    };
    for (const Case& c : cases) {
        testing::runCoro([c] { return runCase(c); });
    }
}

asio::awaitable<void> refusedConnection() {
    const auto ex = co_await asio::this_coro::executor;
    std::uint16_t port = 0;
    {
        // The acceptor only finds a free port number. Once the block closes it, nothing of this
        // test listens there and the connection is refused.
        tcp::acceptor probe(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    const SigningKey key;
    const mux::CheckAccessFunc check =
        NewCheck("127.0.0.1:" + std::to_string(port), key.pub, psk, nullptr);
    EXPECT_FALSE(co_await check(asiox::Context::background(ex)));
}

TEST(AccessStatusCheck, ConnectionFailureIsFalse) {
    testing::runCoro(refusedConnection);
}

TEST(AccessStatusCheck, SignedStatementIsLabelZeroByteAndBody) {
    std::array<std::uint8_t, challengeSize> challenge{};
    challenge.fill(0xab);
    const Body body = buildBody(psk, challenge);
    const auto msg = signedMessage(body);
    // 30 label bytes, 1 zero byte and 48 body bytes make 79, so the body fills positions 31 to 78
    // and the challenge ends it.
    ASSERT_EQ(msg.size(), 79u);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 30), "vantu-access-status-expired-v1");
    EXPECT_EQ(msg[30], 0);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), msg.begin() + 31));
    EXPECT_EQ(msg[78], 0xab);
}

}  // namespace
}  // namespace vantu::accessstatus
