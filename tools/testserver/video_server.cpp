/*
 * Answers signed playback requests over HTTP/1.1 and turns each created session into a pair of
 * legs. The connection loop checks a request's time stamp, body digest and MAC, passes it to the
 * router and signs the answer. Uploads and segment polls meet the pair in the session's shared
 * buffers: an upload appends bytes and signals the change, a poll waits for bytes and takes a
 * segment. The creating POST comes first, because its answer carries the nonce that later requests
 * must present. Uploads and segments are each numbered from 0 and taken in order, and the latest
 * of either may be repeated.
 */
#include "testserver/video_server.hpp"

#include "accessstatus/accessstatus.hpp"
#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "asiox/tcp_stream.hpp"
#include "asiox/wait.hpp"
#include "testserver/server.hpp"
#include "testserver/session.hpp"
#include "textx/hex.hpp"
#include "video/protocol.hpp"
#include "video/ts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

namespace vantu::testserver {

namespace http = boost::beast::http;
using asiox::use_nothrow;

namespace {

constexpr auto acceptRetryPause = std::chrono::milliseconds(50);
// Uploads wait for the pair to catch up while more than this is unread, up to uploadHold.
constexpr std::size_t upAhead = 1 << 20;
// When this runs out the upload is answered with 204 all the same, since its bytes were taken
// before the wait began.
constexpr auto uploadHold = std::chrono::seconds(3);

// The span borrows the string's memory, so the string must outlive it and stay unchanged
// meanwhile.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Accepts a whole unsigned decimal number and nothing else: "12" gives 12, while "", "-1", "12x"
// and values beyond 64 bits fail. After a failure `out` may still have been written, as "12x"
// leaves 12 there.
bool parseNumber(std::string_view s, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size() && !s.empty();
}

// A session id as the paths carry it: 32 lower-case hex digits.
bool parseSid(std::string_view s, SessionID& out) {
    // Encoding the decoded id again and comparing rejects any other spelling, such as upper-case
    // digits, so one id cannot appear under two keys in `sessions_`.
    return textx::hexDecode(s, out) && video::sidHex(out) == s;
}

// Strips `prefix` from the front of `s`. On a mismatch `s` stays as it was, which lets the router
// try one prefix after another on the same view.
bool consume(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) {
        return false;
    }
    s.remove_prefix(prefix.size());
    return true;
}

}  // namespace

/// One playback session and the pair it carries.
struct VideoServer::Playback {
    std::string sid;
    SessionID id{};
    // Random value handed out in the 201 answer. Later requests for this session must carry it in
    // their session header.
    std::string nonce;
    std::string keyHint;
    std::shared_ptr<VideoBuffers> buffers = std::make_shared<VideoBuffers>();
    // Child of the server's context: a DELETE cancels this one session, and the server's end
    // reaches it as well.
    asiox::Context ctx;
    // Number the next new upload must have, which is also the count of uploads taken so far.
    std::uint64_t nextUpload = 0;
    // Number the next new segment poll must have. Polls answered with 204 use up a number too.
    std::uint64_t nextSegment = 0;
    int lastStatus = 0;
    std::shared_ptr<const std::string> lastBody;  // kept for a retry of the last segment
    std::string lastDigest;
};

struct VideoServer::Reply {
    int status = 0;
    std::string body;
    /// When set, the body instead of `body`: a segment shared with its retry copy.
    std::shared_ptr<const std::string> shared = {};
    /// The body's digest when it is known already (empty: computed when answering).
    std::string digest = {};

    // The reference points into this reply or its shared string, so the reply must stay alive
    // while the bytes are being written.
    const std::string& bytes() const { return shared ? *shared : body; }
};

// `cfg` has already been moved into the base class when the signer is built, so the key is read
// from `cfg_`.
VideoServer::VideoServer(const asio::any_io_executor& ex, Config cfg, VideoFaults faults)
    : Listener(ex, std::move(cfg), "video"), faults_(faults), signer_(cfg_.psk) {}

VideoServer::~VideoServer() = default;

boost::system::result<std::unique_ptr<VideoServer>> VideoServer::create(
    const asio::any_io_executor& ex, Config cfg, VideoFaults faults) {
    // The constructor is private, which rules out std::make_unique here. If listening fails, the
    // half-started server is destroyed on return and the caller gets the error.
    std::unique_ptr<VideoServer> s(new VideoServer(ex, std::move(cfg), faults));
    if (auto ec = s->listen()) {
        return ec;
    }
    return s;
}

// Closes the buffers without erasing the sessions. Waiting uploads and polls test for closed
// buffers, and `runPair` removes its own map entry when the pair ends.
void VideoServer::onClose() {
    for (auto& [sid, p] : sessions_) {
        p->buffers->close();
    }
}

asio::awaitable<void> VideoServer::handleConnection(asio::ip::tcp::socket sock) {
    auto conn = std::make_shared<asiox::TcpStream>(std::move(sock));
    // Cancelling the server's context closes the socket, which ends a read that would otherwise
    // wait for the client's next request.
    asiox::Registration closeOnEnd = ctx_.afterCancel([conn] { conn->close(); });
    // Beast's algorithms want the stream type itself, not the final TCP class.
    asiox::ByteStream& stream = *conn;
    // Lives outside the loop because one read may bring in the start of the following request, and
    // those bytes must be there for the next parser.
    boost::beast::flat_buffer buf;
    // Room for large reads: the parser reads no more than the buffer holds.
    buf.reserve(video::readChunk);
    while (!ctx_.isDone()) {
        // A Beast parser handles a single message, so each request gets a new one with its limits
        // set again.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(video::maxHeaderBytes));
        parser.body_limit(video::chunkLimit + 4096);
        auto [rec, rn] = co_await http::async_read(stream, buf, parser, use_nothrow);
        (void)rn;
        if (rec) {
            break;
        }
        auto req = parser.release();
        const std::string method(req.method_string());
        const std::string target(req.target());
        const std::string stamp(req[video::headerTime]);
        const std::string mac(req[video::headerAuth]);
        const std::string nonce(req[video::headerSession]);
        const std::string keyHint(req[video::headerKey]);
        // Taken before the body is moved into `route`; afterwards `req.body()` no longer holds it.
        const std::string bodyDigest = video::digest(bytesOf(req.body()));

        Reply reply;
        std::uint64_t sentAt = 0;
        const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        // The stamp must be a plain number of milliseconds since the epoch and may lie up to the
        // allowed skew on either side of this clock.
        const bool fresh =
            parseNumber(stamp, sentAt) && std::abs(nowMs - static_cast<std::int64_t>(sentAt)) <=
                                              std::chrono::milliseconds(video::clockSkew).count();
        // The MAC covers the digest header's value, and that value must match the received body,
        // so a changed body, target, stamp or nonce fails the check.
        const bool signedWell =
            fresh && req[video::headerDigest] == bodyDigest &&
            video::equal(mac, signer_.signRequest(method, target, stamp, bodyDigest, nonce));
        if (accessEnded) {
            // The status request is not a playback request: it is neither signed nor answered
            // with a MAC.
            if (method == "POST" && target == accessstatus::requestPath) {
                http::response<http::string_body> res(http::status::ok, 11);
                res.body() = signAccessEnded(*accessEnded, req.body());
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, use_nothrow);
                break;
            }
            ++counts_.refused;
            reply = Reply{403, {}};
        } else if (!signedWell) {
            // A refused request still gets a signed answer below, built on whatever MAC the client
            // sent.
            ++counts_.refused;
            reply = Reply{403, {}};
        } else if (tooMany_ < faults_.tooManyRequests) {
            ++tooMany_;
            reply = Reply{429, {}};
        } else {
            reply = co_await route(method, target, nonce, keyHint, std::move(req.body()));
        }

        // Segments arrive with their digest, which saves hashing the same body again for the
        // answer or a retry.
        const std::string answerDigest =
            reply.digest.empty() ? video::digest(bytesOf(reply.bytes())) : reply.digest;
        // Including the request's MAC ties the answer to that request, so it does not verify as
        // the answer to a different one.
        std::string answerMAC = signer_.signResponse(mac, reply.status, answerDigest);
        if (faults_.wrongMAC) {
            // Always changes the first digit: '0' becomes '1' and anything else becomes '0'. The
            // length and the alphabet stay valid, so only the verification can fail.
            answerMAC[0] = answerMAC[0] == '0' ? '1' : '0';
        }
        if (faults_.upperCaseMAC) {
            for (char& c : answerMAC) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        // The body is sent from where it lies; `reply` outlives the write.
        http::response<http::span_body<const char>> res(static_cast<http::status>(reply.status),
                                                        11);
        res.set(video::headerAuth, answerMAC);
        if (!reply.bytes().empty()) {
            res.set(http::field::content_type,
                    reply.status == 200 && target.ends_with(".ts") ? "video/mp2t" : "text/plain");
        }
        res.body() = {reply.bytes().data(), reply.bytes().size()};
        res.keep_alive(req.keep_alive());
        // Must follow the body, since it derives the Content-Length from it.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
        (void)wn;
        if (wec || !req.keep_alive()) {
            break;
        }
    }
    conn->close();
}

asio::awaitable<VideoServer::Reply> VideoServer::route(std::string method, std::string target,
                                                       std::string nonce, std::string keyHint,
                                                       std::string body) {
    std::string_view rest = target;
    // Creating, deleting and uploading use the control prefix; segment polls use the other. The
    // view `rest` shrinks as parts of the path are recognised.
    const bool control = consume(rest, "/api/playback/");
    const bool playback = !control && consume(rest, "/playback/");
    if (!control && !playback) {
        co_return Reply{404, {}};
    }
    SessionID id{};
    const std::string_view sidText = rest.substr(0, 32);
    // A path that is too short fails here, which guarantees the 32 characters removed next.
    if (!parseSid(sidText, id)) {
        co_return Reply{404, {}};
    }
    rest.remove_prefix(32);
    const std::string sid(sidText);

    if (control && rest.empty() && method == "POST") {
        // Creation must come without a nonce, since none exists yet. A known id or a full table
        // also gets 409, so a repeated POST cannot replace a running session.
        if (!nonce.empty() || sessions_.count(sid) != 0 || sessions_.size() >= video::maxSessions) {
            co_return Reply{409, {}};
        }
        // `buffers` is not named here, so its default initializer runs and gives this session
        // buffers of its own.
        auto p = std::make_shared<Playback>(Playback{.sid = sid,
                                                     .id = id,
                                                     .nonce = {},
                                                     .keyHint = keyHint,
                                                     .ctx = ctx_.withCancel(),
                                                     .nextUpload = 0,
                                                     .nextSegment = 0,
                                                     .lastStatus = 0,
                                                     .lastBody = {},
                                                     .lastDigest = {}});
        std::array<std::uint8_t, 16> raw{};
        RAND_bytes(raw.data(), static_cast<int>(raw.size()));
        p->nonce = textx::hexEncode(raw);
        // Entered before the tasks start, because `runPair` looks this entry up and removes it
        // when the pair ends.
        sessions_[sid] = p;
        ++counts_.sessionsOpened;
        tasks_.spawn(runPair(p));
        tasks_.spawn(buildAhead(p));
        co_return Reply{201, p->nonce};
    }
    auto it = sessions_.find(sid);
    // An unknown session and a wrong nonce get the same 404, so the answer does not tell which of
    // the two it was.
    if (it == sessions_.end() || !video::equal(it->second->nonce, nonce)) {
        ++counts_.refused;
        co_return Reply{404, {}};
    }
    // A copy of the pointer, not the iterator: the session may be erased while an upload or poll
    // below is suspended.
    std::shared_ptr<Playback> p = it->second;
    std::uint64_t n = 0;
    if (control && rest.empty() && method == "DELETE") {
        ++counts_.sessionsDeleted;
        // Closing releases requests waiting on the buffers, and cancelling stops the session's
        // tasks. Erasing by key does nothing if the entry has gone already.
        p->buffers->close();
        p->ctx.cancel();
        sessions_.erase(sid);
        co_return Reply{200, {}};
    }
    if (control && method == "POST" && consume(rest, "/upload-") && parseNumber(rest, n)) {
        auto r = co_await upload(p, n, std::move(body));
        co_return r;
    }
    // For "/segment-12.ts" the prefix is consumed, the last three characters are cut off and 12
    // remains as the number.
    if (playback && method == "GET" && consume(rest, "/segment-") && rest.ends_with(".ts") &&
        parseNumber(rest.substr(0, rest.size() - 3), n)) {
        auto r = co_await segment(p, n);
        co_return r;
    }
    co_return Reply{404, {}};
}

asio::awaitable<VideoServer::Reply> VideoServer::upload(std::shared_ptr<Playback> p,
                                                        std::uint64_t n, std::string body) {
    // With `nextUpload` at 5, number 4 is acknowledged without appending its bytes twice, 5 is
    // taken, and 3 or 6 gets 409.
    if (n + 1 == p->nextUpload) {
        co_return Reply{204, {}};  // a retry of an upload that already arrived
    }
    if (n != p->nextUpload || body.empty()) {
        co_return Reply{409, {}};
    }
    auto b = p->buffers;
    if (b->closed) {
        co_return Reply{410, {}};
    }
    b->up.append(body);
    b->changed.notifyAll();
    // Advanced before the wait, so a client that gives up and resends during the hold is
    // recognised as retrying.
    ++p->nextUpload;
    ++counts_.uploads;
    // Slows the client down by delaying the answer while the pair is behind. How the wait ended
    // does not matter, because the bytes are already in the buffer.
    co_await asiox::waitUntil([&b] { return b->up.size() <= upAhead || b->closed; },
                              asiox::Sources(&b->changed), asiox::Stops(ctx_),
                              asiox::Clock::now() + uploadHold);
    co_return Reply{204, {}};
}

asio::awaitable<VideoServer::Reply> VideoServer::segment(std::shared_ptr<Playback> p,
                                                         std::uint64_t n) {
    if (n + 1 == p->nextSegment) {
        // A retry: the same segment again.
        co_return Reply{p->lastStatus, {}, p->lastBody, p->lastDigest};
    }
    if (n != p->nextSegment) {
        co_return Reply{409, {}};
    }
    auto b = p->buffers;
    // Ends as soon as a segment is ready, bytes are waiting or the buffers close, and otherwise
    // after `hold`.
    co_await asiox::waitUntil([&b] { return b->ready || !b->down.empty() || b->closed; },
                              asiox::Sources(&b->changed), asiox::Stops(ctx_),
                              asiox::Clock::now() + hold);
    Reply reply{204, {}};
    // Tried before looking at `closed`, so what the pair wrote last is still delivered before
    // polls get 410.
    if (auto seg = b->takeSegment()) {
        reply = Reply{200, {}, std::move(seg->body), std::move(seg->digest)};
        ++counts_.segments;
    } else if (b->closed) {
        co_return Reply{410, {}};
    } else {
        ++counts_.emptySegments;
    }
    ++p->nextSegment;
    p->lastStatus = reply.status;
    // An empty 204 answer gets a shared body too, so a retry can be served from `lastBody` in
    // either case.
    if (!reply.shared) {
        reply.shared = std::make_shared<const std::string>(std::move(reply.body));
    }
    p->lastBody = reply.shared;
    p->lastDigest = reply.digest;
    co_return reply;
}

asio::awaitable<void> VideoServer::buildAhead(std::shared_ptr<Playback> p) {
    const std::shared_ptr<VideoBuffers> b = p->buffers;
    for (;;) {
        // While the client is busy with the last segment, the next one gets built.
        const asiox::WaitStatus st =
            co_await asiox::waitUntil([&b] { return b->closed || b->canBuildAhead(); },
                                      asiox::Sources(&b->changed), asiox::Stops(p->ctx));
        // There is no deadline on this wait, so a failed status means the session's context was
        // cancelled.
        if (!st || b->closed) {
            co_return;
        }
        b->buildAhead();
    }
}

asio::awaitable<void> VideoServer::runPair(std::shared_ptr<Playback> p) {
    const auto ex = co_await asio::this_coro::executor;
    AcceptedLeg up{proto::RoleUp, p->id, p->keyHint, newVideoUpLeg(ex, p->buffers)};
    AcceptedLeg down{proto::RoleDown, p->id, p->keyHint, newVideoDownLeg(ex, p->buffers)};
    {
        // The inner block destroys the session, and with it the legs moved into it, before the
        // buffers are closed. Pairs are numbered from 1.
        Session session(cfg_, obs_, p->ctx, ++pairCount_, std::move(up), std::move(down));
        co_await session.run();
    }
    // Wakes `buildAhead` and any held request, which would otherwise wait on a pair that has
    // ended.
    p->buffers->close();
    auto it = sessions_.find(p->sid);
    // After a DELETE the client may have created a new session under the same id. Comparing the
    // pointers keeps this task from removing that newer one.
    if (it != sessions_.end() && it->second == p) {
        sessions_.erase(it);
    }
}

}  // namespace vantu::testserver
