/*
 * Runs the video client against small scripted HTTP servers on loopback and checks what it sends,
 * when it retries and which answers it refuses. FakeServer hands out its scripted answers in order
 * of arrival, signs them with the same test key the client uses and records each request it read.
 * A test fills the script, drives the client or a dialled session, then compares the recorded
 * requests and the returned errors. Separate cases cover answers that stall halfway, the checks on
 * server address and key, and the logging of a changed local address.
 */
#include "video/client.hpp"

#include "asiox/context.hpp"
#include "asiox/errors.hpp"
#include "asiox/tcp_stream.hpp"
#include "asiox/wait.hpp"
#include "diag/memory_sink.hpp"
#include "support/run_coro.hpp"
#include "video/errors.hpp"
#include "video/protocol.hpp"
#include "video/ts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace vantu::video {
namespace {

namespace http = boost::beast::http;
using asiox::use_nothrow;
using namespace std::chrono_literals;

// The 32 bytes 1 to 32. Client and fake server both take their key from here, which is why their
// signatures agree.
std::vector<std::uint8_t> testKey() {
    std::vector<std::uint8_t> k(32);
    std::iota(k.begin(), k.end(), 1);
    return k;
}

// Only a view of the string's memory: the string must outlive the span and stay unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// How the answer is signed: correctly, with one character changed, or with the right digits in
// upper case.
enum class Mac { good, wrong, upper };

// One scripted answer.
struct Scripted {
    int status = 200;
    std::string body;
    Mac mac = Mac::good;
    bool chunked = false;  // the body in chunked transfer coding instead of Content-Length
};

// What the server keeps of a request, recorded before it is answered.
struct Seen {
    std::string method;
    std::string target;
    std::string body;
};

// A tiny HTTP server on loopback: answers requests from a script, in order (the last entry
// repeats), signing each answer as the tunnel server would.
struct FakeServer {
    explicit FakeServer(const asio::any_io_executor& ex)
        : acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    asio::ip::tcp::acceptor acceptor;
    std::deque<Scripted> script;
    // Given for each request that comes after the script has run out: a correctly signed 204
    // without a body.
    Scripted fallback{204, {}, Mac::good};
    std::vector<Seen> seen;
    // Notified after each recorded request, so a test can wait for a condition on seen instead of
    // sleeping.
    asiox::Notifier changed;
    // Looked at between requests only; it does not interrupt a read that is already waiting.
    bool closed = false;

    std::string address() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
    // Takes the next answer off the front of the script. All connections share one script, so the
    // order in which requests arrive decides who gets which answer.
    Scripted next() {
        if (script.empty()) {
            return fallback;
        }
        Scripted s = script.front();
        script.pop_front();
        return s;
    }
};

// Serves requests on one connection until the client closes it, a read or write fails, or the
// server is marked closed. The shared pointer keeps the server alive as long as a connection still
// uses it.
asio::awaitable<void> serveConn(std::shared_ptr<FakeServer> srv, asio::ip::tcp::socket sock) {
    asiox::TcpStream tcp(std::move(sock));
    asiox::ByteStream& conn = tcp;
    // Lives outside the loop because a read may take in bytes beyond the current request; they
    // belong to the next one and would be lost with a new buffer.
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 1000 && !srv->closed; ++i) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(conn, buf, req, use_nothrow);
        if (ec) {
            break;
        }
        // Recording and notifying come before the answer is sent, so a request is already in seen
        // by the time the client can act on its answer.
        srv->seen.push_back(
            {std::string(req.method_string()), std::string(req.target()), req.body()});
        srv->changed.notifyAll();
        const Scripted s = srv->next();
        // The signature covers the request's own auth header, the status and the digest of the
        // body, which ties an answer to the one request it was made for.
        std::string mac = signResponse(testKey(), std::string(req[headerAuth]), s.status,
                                       digest(bytesOf(s.body)));
        if (s.mac == Mac::wrong) {
            // The replacement always differs from what was there: an a becomes b, and anything
            // else becomes a. The length stays right, so only the value is wrong.
            mac[5] = mac[5] == 'a' ? 'b' : 'a';
        } else if (s.mac == Mac::upper) {
            for (char& c : mac) {
                // The cast to unsigned char is needed because toupper is undefined for negative
                // values other than EOF, and plain char may be signed.
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        http::response<http::string_body> res(static_cast<http::status>(s.status), 11);
        res.set(headerAuth, mac);
        res.body() = s.body;
        // A chunked answer does not announce its size, so the client can notice an oversized body
        // only while reading. The other branch sets Content-Length from the body.
        if (s.chunked) {
            res.chunked(true);
        } else {
            res.prepare_payload();
        }
        auto [wec, wn] = co_await http::async_write(conn, res, use_nothrow);
        if (wec) {
            break;
        }
    }
}

// Starts a separate coroutine for each connection, so one that sits idle does not hold up the
// next. It ends when stopServer closes the acceptor, which makes the pending accept fail.
asio::awaitable<void> acceptLoop(std::shared_ptr<FakeServer> srv) {
    for (int i = 0; i < 100; ++i) {
        auto [ec, sock] = co_await srv->acceptor.async_accept(use_nothrow);
        if (ec) {
            co_return;
        }
        asio::co_spawn(srv->acceptor.get_executor(), serveConn(srv, std::move(sock)),
                       asio::detached);
    }
}

std::shared_ptr<FakeServer> startServer(const asio::any_io_executor& ex) {
    auto srv = std::make_shared<FakeServer>(ex);
    asio::co_spawn(ex, acceptLoop(srv), asio::detached);
    return srv;
}

// Closing the acceptor ends acceptLoop. A connection waiting for its next request ends only once
// the client closes its side.
void stopServer(FakeServer& srv) {
    srv.closed = true;
    error_code ignored;
    srv.acceptor.close(ignored);
}

std::shared_ptr<Client> newClient(const std::string& address, diag::Logger log = {}) {
    auto c = Client::create(address, testKey(), "", std::move(log), {});
    EXPECT_TRUE(c);
    return *c;
}

// One script with the result expected from it. A status of 0 means that the exchange must fail
// with the given error.
struct RetryCase {
    const char* name;
    std::vector<Scripted> answers;
    int status;            // expected answer status, or 0 for an error
    error_code error;      // expected error
    std::size_t requests;  // requests the server saw
};

asio::awaitable<void> exchangeCases() {
    auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex);
    // One byte over the limit and exactly at the limit, to pin down the boundary from both sides.
    const std::string big(wireLimit + 1, 'x');
    const std::string most(wireLimit, 'y');
    // Only a signed 429 is asked again, up to three requests in all; the fourth answer, late, is
    // there to show that it is never fetched. Any other signed status goes back to the caller as
    // it is. A bad signature or an oversized body ends the exchange after one request, even when
    // the status is 429.
    const std::vector<RetryCase> cases = {
        {"429 then success", {{429, {}}, {429, {}}, {200, "ok"}}, 200, {}, 3},
        {"429 three times",
         {{429, {}}, {429, {}}, {429, {}}, {200, "late"}},
         0,
         statusError(429),
         3},
        {"other statuses are answers", {{503, "busy"}}, 503, {}, 1},
        {"redirects are not followed", {{302, {}}}, 302, {}, 1},
        {"wrong MAC", {{200, "x", Mac::wrong}}, 0, Error::responseAuthError, 1},
        {"upper-case MAC", {{200, "x", Mac::upper}}, 0, Error::responseAuthError, 1},
        {"unauthenticated 429", {{429, {}, Mac::wrong}}, 0, Error::responseAuthError, 1},
        {"body over the wire limit", {{200, big}}, 0, Error::responseAuthError, 1},
        {"body at the wire limit", {{200, most}}, 200, {}, 1},
        {"empty body", {{200, {}}}, 200, {}, 1},
        {"chunked body", {{200, "in chunks", Mac::good, true}}, 200, {}, 1},
        {"chunked body over the wire limit",
         {{200, big, Mac::good, true}},
         0,
         Error::responseAuthError,
         1},
    };
    for (const auto& c : cases) {
        auto srv = startServer(ex);
        for (const auto& a : c.answers) {
            srv->script.push_back(a);
        }
        auto cl = newClient(srv->address());
        const std::string body = std::string("upload of case ") + c.name;
        // Memory from an earlier, longer answer: the body read into it is exactly the new one.
        std::string storage(wireLimit + 100, '#');
        auto answer = co_await cl->exchange(ctx, "POST", "/x", "n", body, std::move(storage));
        if (c.status != 0) {
            EXPECT_TRUE(answer) << c.name;
            if (answer) {
                EXPECT_EQ(answer->status, c.status) << c.name;
                // The answer returned is the last one the server gave out. With 429, 429, 200
                // there are three requests, so index 2 holds the expected body, ok.
                EXPECT_TRUE(answer->body == c.answers[c.requests - 1].body) << c.name;
            }
        } else {
            EXPECT_FALSE(answer) << c.name;
            if (!answer) {
                EXPECT_EQ(answer.error(), c.error) << c.name << ": " << answer.error().message();
            }
        }
        EXPECT_EQ(srv->seen.size(), c.requests) << c.name;
        for (const auto& seen : srv->seen) {
            EXPECT_EQ(seen.body, body) << c.name << ": every attempt carries the whole body";
        }
        // Closing the kept-alive connections gives serveConn the end of stream it is waiting for;
        // stopServer alone would not wake it.
        cl->http().closeIdle();
        stopServer(*srv);
    }
}

TEST(Exchange, RetriesOn429AndRefusesUnauthenticatedAnswersAtOnce) {
    testing::runCoro(exchangeCases, 10s);
}

// Accepts one connection, reads the request, answers with `partial` and then nothing more,
// until the client closes the connection.
asio::awaitable<void> stallOnce(asio::ip::tcp::acceptor acceptor, std::string partial) {
    auto [aec, sock] = co_await acceptor.async_accept(use_nothrow);
    if (aec) {
        co_return;
    }
    std::array<char, 4096> buf{};
    // One read is enough, since the small request only has to have arrived and its content is not
    // checked.
    auto [rec, rn] = co_await sock.async_read_some(asio::buffer(buf), use_nothrow);
    (void)rn;
    if (rec) {
        co_return;
    }
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(partial), use_nothrow);
    (void)wn;
    // Keeps the socket open without sending. Returning here would close it, and the client would
    // see the end of the stream instead of a stalled answer.
    for (int i = 0; i < 100 && !wec; ++i) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_nothrow);
        (void)n;
        if (ec) {
            break;
        }
    }
}

// An answer that stops in its head or in its body ends when the request's context does:
// its end closes the connection, whatever read is waiting.
asio::awaitable<void> stalledAnswers() {
    auto ex = co_await asio::this_coro::executor;
    // The first piece breaks off inside a header name. The second has a complete head that
    // promises 100000 bytes and then delivers 21, so the client is stuck in the body.
    const std::vector<std::string> partials = {
        "HTTP/1.1 200 OK\r\nContent-Len",
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe start of the body",
    };
    for (const std::string& partial : partials) {
        asio::ip::tcp::acceptor acceptor(
            ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // The address must be read before the acceptor is moved into the spawned coroutine.
        const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        asio::co_spawn(ex, stallOnce(std::move(acceptor), partial), asio::detached);
        auto cl = newClient(address);
        http::request<http::string_body> req(http::verb::get, "/x", 11);
        req.set(http::field::host, "x");
        const auto started = asiox::Clock::now();
        const auto ctx = asiox::Context::background(ex).withTimeout(200ms);
        // Calls the HTTP layer directly, since a stalled answer never gets as far as the signature
        // check.
        auto answer = co_await cl->http().roundTrip(ctx, req);
        EXPECT_FALSE(answer) << partial;
        if (!answer) {
            EXPECT_EQ(answer.error(), asiox::Error::deadlineExceeded)
                << partial << ": " << answer.error().message();
        }
        // A generous bound over the 200 ms deadline, so a slow machine does not fail the test.
        EXPECT_LT(asiox::Clock::now() - started, 3s) << partial;
        // A connection with a half-read answer can't be used again, because the rest could be
        // taken for the next answer. It must be closed and not kept as idle.
        EXPECT_EQ(cl->http().openConnections(), 0u) << partial;
    }
}

TEST(HttpClient, AStalledAnswerEndsWithTheRequestsContext) {
    testing::runCoro(stalledAnswers, 10s);
}

TEST(DialerForSession, ChecksServerAndKey) {
    const auto key = testKey();
    struct Case {
        std::string server;
        std::size_t keyLen;
        error_code want;
    };
    // A server is a host with an optional port; anything with a path, query, fragment or user part
    // is refused, as is an empty host. The key must be exactly 32 bytes, so 31 and 33 are tried on
    // either side. A default error code means that the case must succeed.
    const std::vector<Case> cases = {
        {"example.com", 32, {}},
        {"example.com:8080", 32, {}},
        {"[::1]:443", 32, {}},
        {"example.com:8080/path", 32, Error::badServerAddress},
        {"example.com/", 32, Error::badServerAddress},
        {"example.com?", 32, Error::badServerAddress},
        {"example.com?a=b", 32, Error::badServerAddress},
        {"example.com#frag", 32, Error::badServerAddress},
        {"user@example.com", 32, Error::badServerAddress},
        {"", 32, Error::badServerAddress},
        {":8080", 32, Error::badServerAddress},
        {"example.com", 31, Error::badKeyLength},
        {"example.com", 33, Error::badKeyLength},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> psk(c.keyLen, 7);
        auto d = DialerForSession(std::nullopt, c.server, psk, "", {}, {});
        if (c.want) {
            ASSERT_FALSE(d) << c.server;
            EXPECT_EQ(d.error(), c.want) << c.server;
        } else {
            EXPECT_TRUE(d) << c.server << ": " << d.error().message();
        }
    }
    auto c = Client::create("Example.com:8080", key, "", {}, {});
    ASSERT_TRUE(c);
    // The host keeps the letter case it was given.
    EXPECT_EQ((*c)->base(), "http://Example.com:8080");
}

TEST(Client, ObserveIPLogsOnlyAChange) {
    auto sink = std::make_shared<diag::MemorySink>();
    auto log = diag::Logger::forSink(sink, "client", diag::Level::Debug);
    auto c = Client::create("example.com", testKey(), "", log, {});
    ASSERT_TRUE(c);
    (*c)->observeIP(asio::ip::make_address("10.0.0.1"));
    (*c)->observeIP(asio::ip::make_address("10.0.0.1"));
    EXPECT_TRUE(sink->events("local_network_changed").empty());
    (*c)->observeIP(asio::ip::make_address("10.0.0.2"));
    EXPECT_EQ(sink->events("local_network_changed").size(), 1u);
}

std::size_t countMethod(const FakeServer& srv, const std::string& method) {
    std::size_t n = 0;
    for (const auto& s : srv.seen) {
        n += s.method == method ? 1 : 0;
    }
    return n;
}

// Follows one session from creation through polls, a segment and an upload to its DELETE, checking
// the order and numbering of the requests the server recorded.
asio::awaitable<void> sessionLifecycle() {
    auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex).withCancel();
    auto srv = startServer(ex);
    // These are 32 hex digits in mixed case: a nonce with upper-case letters must be accepted too.
    const std::string nonce = "00112233445566778899AABBccddeeff";
    const std::string payload = "segment bytes";
    const auto segment = encodeTS(bytesOf(payload));
    srv->script = {{201, nonce}};
    // Everything else (uploads, polls, the DELETE) gets 204; the third poll gets a segment.
    auto dial = DialerForSession(std::nullopt, srv->address(), testKey(), "", {}, {});
    EXPECT_TRUE(dial);
    if (!dial) {
        co_return;
    }
    proto::SessionID sid{};
    sid[0] = 0xAB;
    // Answers are handed out in arrival order; queue the poll answers before opening.
    srv->script.push_back({204, {}});
    // Creation takes the 201, polls 0 and 1 take an empty 204 each, and poll 2 takes the segment.
    // This holds only because nothing is written yet: an upload at this point would use up an
    // answer meant for a poll.
    srv->script.push_back({204, {}});
    srv->script.push_back({200, std::string(segment.begin(), segment.end())});
    auto legs = co_await (*dial)(ctx, sid);
    EXPECT_TRUE(legs);
    if (!legs) {
        co_return;
    }
    // Both legs are the same object, so closing one of them closes the whole connection.
    EXPECT_EQ(legs->first, legs->second);
    std::array<char, 64> got{};
    // The empty answers must not end this read. It returns when the third poll brings data, and it
    // yields the payload without its TS wrapping.
    auto [rec, rn] = co_await legs->first->async_read_some(asio::buffer(got), use_nothrow);
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(got.data(), rn), payload);
    std::vector<std::string> gets;
    for (const auto& s : srv->seen) {
        if (s.method == "GET") {
            gets.push_back(s.target);
        }
    }
    EXPECT_GE(gets.size(), 3u);
    if (gets.size() >= 3) {
        // An empty segment uses up a number like a full one: after 0 and 1 came back empty, the
        // third poll asks for number 2.
        EXPECT_EQ(gets[2], segmentPath(sidHex(sid), 2));
    }
    // Three writes in quick succession travel in one upload.
    const std::array<std::string, 3> pieces = {"one,", "two,", "three"};
    for (const std::string& p : pieces) {
        auto bufs = asiox::ConstBuffers::of(asio::buffer(p));
        auto [wec, wn] = co_await asiox::writeAll(*legs->first, bufs);
        EXPECT_FALSE(wec);
    }
    // The first POST created the session, so the second one is the first upload.
    const auto uploadsSeen = [&] { return countMethod(*srv, "POST") >= 2; };
    // Wakes on each recorded request and gives up after 4 s. Nothing is checked here; a timeout
    // shows in the comparisons that follow.
    co_await asiox::waitUntil(uploadsSeen, asiox::Sources(&srv->changed), asiox::Stops(),
                              asiox::Clock::now() + 4s);
    std::vector<std::string> uploads;
    for (const auto& s : srv->seen) {
        // Creation is a POST as well, so it is left out by its path.
        if (s.method == "POST" && s.target != controlPath(sidHex(sid))) {
            uploads.push_back(s.body);
            EXPECT_EQ(s.target, uploadPath(sidHex(sid), 0));
        }
    }
    // A single entry proves that the three writes were joined, in order, into upload number 0.
    EXPECT_EQ(uploads, std::vector<std::string>{"one,two,three"});
    // Closing the connection ends the session with a DELETE.
    legs->first->close();
    const auto deleted = [&] { return countMethod(*srv, "DELETE") >= 1; };
    co_await asiox::waitUntil(deleted, asiox::Sources(&srv->changed), asiox::Stops(),
                              asiox::Clock::now() + 4s);
    EXPECT_EQ(countMethod(*srv, "DELETE"), 1u);
    // Cancelled only after the DELETE has been waited for, so the cancellation can't cut that
    // request off.
    ctx.cancel();
    stopServer(*srv);
}

TEST(Session, CountsEmptySegmentsBatchesUploadsAndDeletesAtTheEnd) {
    testing::runCoro(sessionLifecycle, 10s);
}

asio::awaitable<void> createRefusals() {
    auto ex = co_await asio::this_coro::executor;
    const auto ctx = asiox::Context::background(ex);
    struct Case {
        Scripted answer;
        error_code want;
    };
    // The first answer has a good nonce but the wrong status. The second nonce has 31 digits, and
    // the third has the right length but ends in g, which is not a hex digit.
    const std::vector<Case> cases = {
        {{200, "00112233445566778899aabbccddeeff"}, statusError(200)},
        {{201, "00112233445566778899aabbccddeef"}, Error::responseAuthError},
        {{201, "00112233445566778899aabbccddeefg"}, Error::responseAuthError},
    };
    for (const auto& c : cases) {
        auto srv = startServer(ex);
        srv->script = {c.answer};
        auto dial = DialerForSession(std::nullopt, srv->address(), testKey(), "", {}, {});
        auto legs = co_await (*dial)(ctx, proto::SessionID{});
        EXPECT_FALSE(legs);
        if (!legs) {
            EXPECT_EQ(legs.error(), c.want);
        }
        // A refused creation is not tried again, and no poll has followed it.
        EXPECT_EQ(srv->seen.size(), 1u);
        stopServer(*srv);
    }
}

TEST(Session, CreateNeeds201AndAHexNonce) {
    testing::runCoro(createRefusals, 10s);
}

}  // namespace
}  // namespace vantu::video
