// One playback session: opening it, the two pumps between the pipe's edge and the server,
// and the teardown.
#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "diag/diag.hpp"
#include "video/client.hpp"
#include "video/errors.hpp"
#include "video/pipe.hpp"
#include "video/protocol.hpp"
#include "video/ts.hpp"

#include <boost/asio/co_spawn.hpp>

namespace vantu::video {

using asiox::use_nothrow;

namespace {

// Moves bytes between one end of an in-memory pipe and a server that takes uploads and hands out
// segments as numbered HTTP exchanges. Client::open creates the session on the server, then starts
// two pumps and a teardown coroutine, which share one SessionState and keep it alive. Whichever
// pump stops first cancels the shared context; that closes the edge and wakes teardown, which
// sends the final DELETE.
struct SessionState {
    std::shared_ptr<Client> owner;
    asiox::Context ctx;
    std::shared_ptr<PipeEnd> edge;
    std::string sid;
    std::string nonce;
    diag::Logger log;
    // Filled in only after the state exists, because the callback is registered on this state's
    // own ctx.
    asiox::Registration closeEdge;
};

// Upload pump: batches of what the pair wrote, each one numbered upload.
asio::awaitable<error_code> send(std::shared_ptr<SessionState> s) {
    std::vector<char> buf(chunkLimit);
    std::uint64_t counter = 0;
    for (;;) {
        auto [n, ec] = co_await readBatch(*s->edge, buf, uploadWait);
        // An idle wait is not a failure: nothing is sent and the counter keeps its value.
        if (n == 0 && ec == asiox::Error::ioTimeout) {
            continue;
        }
        // Bytes can arrive together with an error, so they are uploaded before that error ends the
        // pump.
        if (n > 0) {
            std::string body(buf.data(), n);
            auto answer = co_await s->owner->exchange(s->ctx, "POST", uploadPath(s->sid, counter),
                                                      s->nonce, std::move(body));
            if (!answer) {
                co_return answer.error();
            }
            if (answer->status != 204) {
                co_return statusError(answer->status);
            }
            // Advances only after a 204, so upload numbers have no gaps and one upload is in
            // flight at a time.
            ++counter;
        }
        if (ec) {
            co_return ec;
        }
    }
}

// Download pump: numbered segments, each one's payload handed to the pair.
asio::awaitable<error_code> receive(std::shared_ptr<SessionState> s) {
    // Each answer is read into the memory of the one before: one segment's worth of memory
    // for the session's life instead of an allocation per segment.
    std::string spare;
    for (std::uint64_t counter = 0;; ++counter) {
        std::string noBody;
        auto answer = co_await s->owner->exchange(s->ctx, "GET", segmentPath(s->sid, counter),
                                                  s->nonce, std::move(noBody), std::move(spare));
        if (!answer) {
            co_return answer.error();
        }
        // No payload this time, yet the loop still steps the counter: a 204 for segment 5 is
        // followed by a request for segment 6.
        if (answer->status == 204) {
            spare = std::move(answer->body);
            continue;
        }
        if (answer->status != 200) {
            co_return statusError(answer->status);
        }
        // The payload is gathered at the front of the answer's own body: no second buffer.
        auto* data = reinterpret_cast<std::uint8_t*>(answer->body.data());
        auto payload = decodeTSInPlace({data, answer->body.size()});
        if (!payload) {
            co_return payload.error();
        }
        // Renewed for each segment, so the limit covers one write rather than the whole session.
        s->edge->setWriteDeadline(asiox::Clock::now() + downloadWriteTimeout);
        const auto bufs = asiox::ConstBuffers::of(asio::buffer(data, *payload));
        auto [ec, n] = co_await asiox::writeAll(*s->edge, bufs);
        (void)n;
        if (ec) {
            co_return ec;
        }
        // Must come after the write finishes, since bufs points into this body.
        spare = std::move(answer->body);
    }
}

// Either pump's end ends the whole session.
asio::awaitable<void> runPump(std::shared_ptr<SessionState> s, bool upload) {
    error_code ec;
    if (upload) {
        ec = co_await send(s);
    } else {
        ec = co_await receive(s);
    }
    // End of stream, a closed pipe and errors seen after cancellation are ordinary endings and are
    // not logged.
    if (ec && !s->ctx.isDone() && ec != asio::error::eof && ec != asiox::Error::closedPipe) {
        s->log.warn("segment_transport_failed",
                    {{"direction", upload ? "upload" : "download"}, {"reason", diag::Class(ec)}});
    }
    s->ctx.cancel();
}

asio::awaitable<void> teardown(std::shared_ptr<SessionState> s) {
    co_await s->ctx.done();
    s->closeEdge.withdraw();
    s->edge->close();
    // The session's context is already cancelled here, so the DELETE runs on a fresh one with its
    // own time limit.
    const asiox::Context last =
        asiox::Context::background(s->ctx.executor()).withTimeout(teardownTimeout);
    auto answer = co_await s->owner->exchange(last, "DELETE", controlPath(s->sid), s->nonce, {});
    (void)answer;
    s->owner->http().closeIdle();
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), asiox::Rethrow{});
}

}  // namespace

// Waits up to `wait` for the first bytes, then keeps filling the buffer for batchWindow. If 100
// bytes arrive first and 50 more before the window closes, it returns 150 with no error.
asio::awaitable<std::pair<std::size_t, error_code>> readBatch(asiox::ByteStream& edge,
                                                              std::span<char> buf,
                                                              asiox::Clock::duration wait) {
    edge.setReadDeadline(asiox::Clock::now() + wait);
    auto [ec, n] = co_await edge.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
    if (ec) {
        co_return std::pair<std::size_t, error_code>(n, ec);
    }
    // Set once, not per read, so a slow trickle cannot stretch the batch.
    edge.setReadDeadline(asiox::Clock::now() + batchWindow);
    while (n < buf.size()) {
        auto [more, m] = co_await edge.async_read_some(asio::buffer(buf.data() + n, buf.size() - n),
                                                       use_nothrow);
        n += m;
        // Running out of time here just completes the batch, unlike a timeout on the first read,
        // which is reported.
        if (more == asiox::Error::ioTimeout) {
            break;
        }
        // The count goes back with the error so that the caller can still send what was gathered.
        if (more) {
            co_return std::pair<std::size_t, error_code>(n, more);
        }
    }
    co_return std::pair<std::size_t, error_code>(n, error_code{});
}

asio::awaitable<boost::system::result<std::pair<mux::Leg, mux::Leg>>> Client::open(
    asiox::Context ctx, proto::SessionID session, std::optional<asiox::Context> sessionCtx) {
    const std::shared_ptr<Client> self = shared_from_this();
    const std::string sid = sidHex(session);
    auto created = co_await exchange(ctx, "POST", controlPath(sid), {}, {});
    if (!created) {
        co_return created.error();
    }
    if (created->status != 201) {
        co_return statusError(created->status);
    }
    // The creation answer's body becomes the nonce sent with every later exchange, so it is
    // checked before any state is built.
    if (!isNonce(created->body)) {
        co_return make_error_code(Error::responseAuthError);
    }
    Pipe pipe = newPipe(ctx.executor());
    // A separate sessionCtx lets the session outlive the context used for opening; without one,
    // the session hangs off ctx.
    const asiox::Context parent = sessionCtx ? *sessionCtx : ctx;
    auto s = std::make_shared<SessionState>(SessionState{
        .owner = self,
        .ctx = parent.withCancel(),
        .edge = pipe.edge,
        .sid = sid,
        .nonce = std::move(created->body),
        .log = logger_.with("pair", diag::ID(psk_, session)),
        .closeEdge = {},
    });
    std::shared_ptr<PipeEnd> edge = pipe.edge;
    // Captures the edge alone, so a callback on the state's own context does not hold the state.
    s->closeEdge = s->ctx.afterCancel([edge] { edge->close(); });
    const auto ex = ctx.executor();
    spawn(ex, runPump(s, true));
    spawn(ex, runPump(s, false));
    spawn(ex, teardown(s));
    // Both returned legs are the same pipe end, which serves reading and writing alike.
    const mux::Leg leg = pipe.client;
    co_return std::pair<mux::Leg, mux::Leg>(leg, leg);
}

}  // namespace vantu::video
