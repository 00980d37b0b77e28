/*
 * A loopback TCP server whose behaviour each client picks with its first byte: echo, send a
 * requested number of bytes, or count and hash what arrives. The accept loop and every connection
 * run as tasks in one group, so closing the server cancels them together and waiting on the group
 * covers them all. A digest helper computes the hash expected for the patterned bytes, without any
 * connection.
 */
#include "support/target_server.hpp"

#include "asiox/tcp_stream.hpp"
#include "textx/big_endian.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace vantu::testing {

using asio::ip::tcp;
using asiox::use_nothrow;

namespace {

// Hashes data added in pieces. done() finalizes the context, so it is called once, after the last
// add().
struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void add(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::array<std::uint8_t, 32> done() {
        std::array<std::uint8_t, 32> out{};
        EVP_DigestFinal_ex(ctx, out.data(), nullptr);
        return out;
    }
};

// After the kind byte, 'e' echoes until an error or end of input. 's' and 'z' read an 8-byte
// big-endian length and send that many patterned or zero bytes. 'k' reads to the end of input and
// answers with 40 bytes: the count, then the SHA-256 digest.
asio::awaitable<void> serveOne(tcp::socket sock) {
    asiox::TcpStream s(std::move(sock));
    std::array<std::uint8_t, 1> kind{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(kind), use_nothrow);
    if (ec) {
        co_return;
    }
    std::vector<std::uint8_t> buf(64 * 1024);
    if (kind[0] == 'e') {
        for (;;) {
            auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
            if (rec) {
                break;
            }
            auto [wec, wn] =
                co_await asio::async_write(s, asio::buffer(buf.data(), rn), use_nothrow);
            if (wec) {
                break;
            }
        }
    } else if (kind[0] == 's' || kind[0] == 'z') {
        const bool zeros = kind[0] == 'z';
        std::fill(buf.begin(), buf.end(), std::uint8_t{0});
        std::array<std::uint8_t, 8> len{};
        auto [lec, ln] = co_await asio::async_read(s, asio::buffer(len), use_nothrow);
        if (lec) {
            co_return;
        }
        const std::uint64_t total = textx::loadBE64(len.data());
        for (std::uint64_t sent = 0; sent < total;) {
            // A total of 100000 goes out as 65536 and then 34464 bytes.
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
            for (std::size_t i = 0; i < chunk && !zeros; ++i) {
                // The pattern depends on the position in the whole stream, not in the buffer, so
                // chunk size does not affect the content. For 'z' the buffer stays as cleared
                // above.
                buf[i] = TargetServer::pattern(sent + i);
            }
            auto [wec, wn] =
                co_await asio::async_write(s, asio::buffer(buf.data(), chunk), use_nothrow);
            if (wec) {
                co_return;
            }
            sent += chunk;
        }
    } else if (kind[0] == 'k') {
        Sha256 sha;
        std::uint64_t count = 0;
        // The answer comes only after reading stops, so the client must end its sending side while
        // still able to receive.
        for (;;) {
            auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
            sha.add(buf.data(), rn);
            count += rn;
            if (rec) {
                break;
            }
        }
        std::array<std::uint8_t, 40> answer{};
        for (int i = 0; i < 8; ++i) {
            // Most significant byte first: a count of 258 puts 1 in answer[6] and 2 in answer[7].
            answer[i] = static_cast<std::uint8_t>(count >> (8 * (7 - i)));
        }
        const auto digest = sha.done();
        std::copy(digest.begin(), digest.end(), answer.begin() + 8);
        co_await asio::async_write(s, asio::buffer(answer), use_nothrow);
    }
    s.shutdownSend();
}

}  // namespace

// Port 0 lets the system choose a free port, so servers can run side by side.
TargetServer::TargetServer(const asio::any_io_executor& ex)
    : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), tasks_(ex) {
    tasks_.spawn(acceptLoop());
}

TargetServer::~TargetServer() {
    close();
}

// Closing the acceptor makes a pending accept fail, which ends the accept loop; cancelAll then
// covers the connections being served. The destructor calls this again after an explicit close,
// hence the ignored error.
void TargetServer::close() {
    error_code ignored;
    acceptor_.close(ignored);
    tasks_.cancelAll();
}

asio::awaitable<void> TargetServer::wait() {
    co_await tasks_.wait();
}

asio::awaitable<void> TargetServer::acceptLoop() {
    for (;;) {
        auto [ec, sock] = co_await acceptor_.async_accept(use_nothrow);
        if (ec) {
            co_return;
        }
        // Each connection gets its own task, so a slow client does not hold up the next accept.
        tasks_.spawn(serveOne(std::move(sock)));
    }
}

// Hashes pattern(0) to pattern(n - 1), the same bytes that 's' sends for length n, so it can be
// compared with a digest of received data. It works in 64 KiB blocks to keep memory constant; n =
// 0 gives the digest of empty input.
std::array<std::uint8_t, 32> TargetServer::patternDigest(std::uint64_t n) {
    Sha256 sha;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::uint64_t done = 0; done < n;) {
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - done));
        for (std::size_t i = 0; i < k; ++i) {
            buf[i] = pattern(done + i);
        }
        sha.add(buf.data(), k);
        done += k;
    }
    return sha.done();
}

}  // namespace vantu::testing
