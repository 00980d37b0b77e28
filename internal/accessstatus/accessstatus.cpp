/*
 * Asks a server over HTTP whether access has ended and accepts only a signed yes. NewCheck packs
 * the settings into one shared constant object, and each call of the returned function starts
 * runCheck, which makes a new challenge, posts the body from buildBody and passes the answer to
 * verifyAnswer. The signature is checked against the body that was sent, so an answer to another
 * challenge does not count. Network errors and malformed answers come out as false too, so false
 * does not prove that access continues.
 */
#include "accessstatus/accessstatus.hpp"

#include "proto/key.hpp"
#include "textx/hex.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace vantu::accessstatus {
namespace {

namespace http = boost::beast::http;

// What every call of one check shares; immutable.
struct Settings {
    std::string address;
    PublicKey key;
    std::vector<std::uint8_t> psk;
    transport::DialFunc dial;
    asiox::Clock::duration limit;
};

// One check on a connection of its own. Every failure is a plain "no".
asio::awaitable<bool> runCheck(asiox::Context parent, std::shared_ptr<const Settings> s) {
    std::array<std::uint8_t, challengeSize> challenge{};
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
        co_return false;
    }
    const Body body = buildBody(s->psk, challenge);

    // The limit starts before dialling, so dialling, sending and reading share it: with 2 seconds,
    // a dial of 1.5 leaves 0.5 for the rest.
    const asiox::Context ctx = parent.withTimeout(s->limit);
    const transport::DialFunc dial = s->dial ? s->dial : transport::TCPDialer(s->limit);
    auto conn = co_await dial(ctx, "tcp", s->address);
    if (!conn || !*conn) {
        co_return false;
    }
    const std::unique_ptr<asiox::ByteStream> stream = std::move(*conn);
    asiox::ByteStream* raw = stream.get();
    // The callback holds a bare pointer, so this registration is declared after `stream` and
    // destroyed before it.
    const asiox::Registration closeOnEnd = ctx.afterCancel([raw] { raw->close(); });
    stream->setDeadline(ctx.deadline());

    http::request<http::vector_body<std::uint8_t>> req(http::verb::post, requestPath, 11);
    req.set(http::field::host, s->address);
    req.set(http::field::user_agent, userAgent);
    req.set(http::field::content_type, "application/octet-stream");
    req.keep_alive(false);
    req.body().assign(body.begin(), body.end());
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*stream, req, asiox::use_nothrow);
    if (wec || ctx.isDone()) {
        co_return false;
    }

    boost::beast::flat_buffer buf;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    parser.header_limit(8192);
    // The limit is 65 bytes: a 65-byte body is read and then refused by verifyAnswer for its size,
    // and a longer one fails the read.
    parser.body_limit(maxBodyRead);
    auto [hec, hn] = co_await http::async_read_header(*stream, buf, parser, asiox::use_nothrow);
    // Checking the status before the body is read ends the check early for anything but 200,
    // redirects included.
    if (hec || ctx.isDone() || parser.get().result_int() != 200) {
        co_return false;
    }
    auto [bec, bn] = co_await http::async_read(*stream, buf, parser, asiox::use_nothrow);
    if (bec || ctx.isDone()) {
        co_return false;
    }
    co_return verifyAnswer(s->key, body, parser.get().body());
}

}  // namespace

Body buildBody(std::span<const std::uint8_t> psk,
               std::span<const std::uint8_t, challengeSize> challenge) {
    Body body{};
    // The key hint is 32 hexadecimal digits, so it always decodes.
    textx::hexDecode(proto::KeyHint(psk), std::span(body).first<hintSize>());
    std::copy(challenge.begin(), challenge.end(), body.begin() + hintSize);
    return body;
}

// The label is 30 bytes, so the zero byte is at index 30 and the 48-byte body fills 31 to 78, 79
// bytes in all.
std::array<std::uint8_t, signedMessageSize> signedMessage(const Body& body) {
    std::array<std::uint8_t, signedMessageSize> msg{};
    std::copy(StatementLabel.begin(), StatementLabel.end(), msg.begin());
    msg[StatementLabel.size()] = 0;
    std::copy(body.begin(), body.end(), msg.begin() + StatementLabel.size() + 1);
    return msg;
}

bool verifyAnswer(const PublicKey& key, const Body& body, std::span<const std::uint8_t> answer) {
    if (answer.size() != signatureSize) {
        return false;
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) {
        return false;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const auto msg = signedMessage(body);
    // OpenSSL takes no separate digest for Ed25519 and verifies the whole message in a single
    // call. A null `md` stops the chain at once, and EVP_MD_CTX_free accepts it.
    const bool ok = md != nullptr &&
                    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(md, answer.data(), answer.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    return ok;
}

mux::CheckAccessFunc NewCheck(std::string statusAddress, PublicKey key,
                              std::vector<std::uint8_t> psk, transport::DialFunc dial,
                              asiox::Clock::duration limit) {
    auto s = std::make_shared<const Settings>(
        Settings{std::move(statusAddress), key, std::move(psk), std::move(dial), limit});
    // runCheck takes the context and the pointer by value, so a running check keeps its settings
    // even if this function object is destroyed.
    return [s](const asiox::Context& ctx) { return runCheck(ctx, s); };
}

}  // namespace vantu::accessstatus
