/*
 * Serves a loopback HTTP endpoint that answers a valid status request with 204 or, while
 * accessEnded is set, with an Ed25519 signature over a message built from the request body.
 * create() makes a fresh key and a listening socket, start() spawns the accept loop, and each
 * connection gets its own task for a single request. The tasks hold a plain pointer to the
 * endpoint, and stop() closes it and waits for them. The seed loader and the signing function also
 * work without an endpoint.
 */
#include "testserver/access_status.hpp"

#include "accessstatus/accessstatus.hpp"
#include "textx/hex.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace vantu::testserver {

namespace http = boost::beast::http;

// Returns the raw signature, which may contain zero bytes, so use its size and not a terminator. A
// body of the wrong length gives an empty string.
std::string signAccessEnded(const AccessStatusSeed& seed, std::string_view bodyText) {
    accessstatus::Body body{};
    if (bodyText.size() != body.size()) {
        return {};
    }
    std::copy(bodyText.begin(), bodyText.end(), body.begin());
    const auto msg = accessstatus::signedMessage(body);
    std::string sig(accessstatus::signatureSize, '\0');
    std::size_t len = sig.size();
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named, and it signs the whole message in one
    // call instead of in updates.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return sig;
}

std::optional<AccessStatusSeed> loadAccessStatusSeed(const std::string& pemFile) {
    std::FILE* f = std::fopen(pemFile.c_str(), "r");
    if (f == nullptr) {
        return std::nullopt;
    }
    // No passphrase callback is given, so OpenSSL's default one asks on the terminal if the key is
    // encrypted.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key == nullptr) {
        return std::nullopt;
    }
    AccessStatusSeed seed{};
    std::size_t len = seed.size();
    // The type is checked as well as the length because other kinds of key, such as X25519, also
    // have 32 raw bytes.
    const bool ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 &&
                    EVP_PKEY_get_raw_private_key(key, seed.data(), &len) == 1 && len == seed.size();
    EVP_PKEY_free(key);
    if (!ok) {
        return std::nullopt;
    }
    return seed;
}

AccessStatusEndpoint::AccessStatusEndpoint(const asio::any_io_executor& ex)
    : acceptor_(ex), tasks_(ex) {}

AccessStatusEndpoint::~AccessStatusEndpoint() {
    close();
}

boost::system::result<std::unique_ptr<AccessStatusEndpoint>> AccessStatusEndpoint::create(
    const asio::any_io_executor& ex) {
    std::unique_ptr<AccessStatusEndpoint> ep(new AccessStatusEndpoint(ex));
    RAND_bytes(ep->seed_.data(), static_cast<int>(ep->seed_.size()));
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ep->seed_.data(), ep->seed_.size());
    std::size_t len = ep->pub_.size();
    EVP_PKEY_get_raw_public_key(key, ep->pub_.data(), &len);
    EVP_PKEY_free(key);

    error_code ec;
    // Port 0 lets the system pick a free port; localEndpoint() tells which.
    const asio::ip::tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    ep->acceptor_.open(where.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first failure.
    if (!ec) {
        ep->acceptor_.bind(where, ec);
    }
    if (!ec) {
        ep->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return ec;
    }
    return ep;
}

std::string AccessStatusEndpoint::publicKeyHex() const {
    return textx::hexEncode(pub_);
}

// Throws once the acceptor is closed, so ask before close() or stop().
asio::ip::tcp::endpoint AccessStatusEndpoint::localEndpoint() const {
    return acceptor_.local_endpoint();
}

// The socket already listens after create(), so earlier connections wait in the backlog until this
// loop accepts them.
void AccessStatusEndpoint::start() {
    tasks_.spawn(acceptLoop(this));
}

void AccessStatusEndpoint::close() {
    error_code ignored;
    acceptor_.close(ignored);
    tasks_.cancelAll();
}

asio::awaitable<void> AccessStatusEndpoint::stop() {
    // Must come before the wait: the accept loop ends only when accepting fails.
    close();
    co_await tasks_.wait();
}

asio::awaitable<void> AccessStatusEndpoint::acceptLoop(AccessStatusEndpoint* self) {
    for (;;) {
        auto [ec, sock] = co_await self->acceptor_.async_accept(asiox::use_nothrow);
        if (ec) {
            co_return;
        }
        self->tasks_.spawn(serve(self, std::move(sock)));
    }
}

asio::awaitable<void> AccessStatusEndpoint::serve(AccessStatusEndpoint* self,
                                                  asio::ip::tcp::socket sock) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    // A request over either limit fails the read and is dropped without an answer or a count.
    parser.header_limit(8192);
    parser.body_limit(1024);
    auto [ec, n] = co_await http::async_read(sock, buf, parser, asiox::use_nothrow);
    if (ec) {
        co_return;
    }
    const auto& req = parser.get();
    // Counts requests that end in 404 too, and does so before the answer goes out.
    ++self->requests;
    std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    if (req.method() == http::verb::post && req.target() == accessstatus::requestPath &&
        req.body().size() == accessstatus::bodySize) {
        answer = "HTTP/1.1 204 No Content\r\n\r\n";
        if (self->accessEnded) {
            // The fixed length of 64 is the size of an Ed25519 signature and must match what
            // signAccessEnded returns.
            answer = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" +
                     signAccessEnded(self->seed_, req.body());
        }
    }
    co_await asio::async_write(sock, asio::buffer(answer), asiox::use_nothrow);
}

}  // namespace vantu::testserver
