/*
 * Serves proxy requests over a Unix domain socket. A new client is taken in on the listener's
 * `io`, its user is judged on the daemon's queue, its process is checked on a separate thread, and
 * back on `io` a connection is opened. From then on request lines are parsed and handed to the
 * session, and replies to PAC requests are posted to `io` before they touch the socket. Sockets
 * and counters belong to `io`, so they carry no locks. listen must succeed before activate, and
 * invalidate stops the accepting.
 */
#include "unix_ipc_service.hpp"

#include "ipc_request.hpp"
#include "proxy_ipc.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tobiri {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

ThreadSerialQueue::ThreadSerialQueue()
    : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

// stop() lets the running block finish and drops those still waiting. Because of the join, the
// queue must not be destroyed from one of its own blocks.
ThreadSerialQueue::~ThreadSerialQueue() {
    work_.reset();
    io_.stop();
    thread_.join();
}

void ThreadSerialQueue::async(std::function<void()> block) {
    asio::post(io_, std::move(block));
}

// Waiting keeps the captured references valid. Called from a block on this same queue it would
// wait for ever, since its only thread would be the one waiting.
void ThreadSerialQueue::sync(const std::function<void()>& block) {
    std::promise<void> done;
    asio::post(io_, [&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

namespace {

// One admitted client. Pending handlers hold a shared pointer that keeps the connection alive, so
// it must be made by make_shared, and start is apart from the constructor because shared_from_this
// does not work there. A read and a write may be pending together, but not two of a kind.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Socket socket, std::shared_ptr<ClientSession> session, const IpcLimits& limits,
               std::function<void()> onClose)
        : socket_(std::move(socket)),
          session_(std::move(session)),
          limits_(limits),
          onClose_(std::move(onClose)) {}

    void start() { readNext(); }

private:
    void readNext() {
        // The bound is a full line plus its newline. A longer line fills the buffer without a
        // match, and the error that follows ends the connection.
        asio::async_read_until(socket_, asio::dynamic_buffer(inbox_, maxIpcLine + 1), '\n',
                               [self = shared_from_this()](boost::system::error_code ec,
                                                           std::size_t n) { self->onLine(ec, n); });
    }

    void onLine(boost::system::error_code ec, std::size_t n) {
        if (ec || closed_) {
            invalidate();
            return;
        }
        // n counts the newline. With "ab\ncd" read in, n is 3: the line is "ab", and "cd" stays in
        // the inbox as the start of the next one.
        const std::string line = inbox_.substr(0, n - 1);
        inbox_.erase(0, n);
        auto request = parseIpcRequest(line);
        // An unreadable request ends the connection, as an invalid message would.
        if (!request || !dispatch(std::move(*request))) {
            invalidate();
            return;
        }
        readNext();
    }

    bool dispatch(IpcRequest request) {
        if (request.method == IpcRequest::Method::helperBuild) {
            session_->helperBuild(
                [&](std::string build) { send(ipcBuildReply(request.id, build)); });
            return !closed_;
        }
        // A peer that keeps asking without waiting for answers is cut off, not queued for.
        if (++queued_ > limits_.maxQueuedRequests) {
            return false;
        }
        // The executor is copied so that the daemon's queue can post without touching the socket.
        // Each call of the reply frees one place in queued_, so the session must call it once per
        // request.
        auto executor = socket_.get_executor();
        auto reply = [self = shared_from_this(), executor,
                      id = request.id](std::optional<std::string> text) {
            // Called on the daemon's queue; the socket belongs to the connection's thread.
            asio::post(executor, [self, id, text = std::move(text)] {
                --self->queued_;
                self->send(ipcResultReply(id, text));
            });
        };
        if (request.method == IpcRequest::Method::enablePAC) {
            session_->enablePAC(std::move(request.url), std::move(reply));
        } else {
            session_->restorePAC(std::move(reply));
        }
        return true;
    }

    void send(std::string line) {
        if (closed_) {
            return;
        }
        // The sum includes the line being written until its write ends: with 60 bytes unsent and a
        // limit of 100, a reply of 50 makes 110 and closes the connection.
        unsent_ += line.size();
        // A peer that does not read its replies is cut off before they pile up here.
        if (unsent_ > limits_.maxUnsentBytes) {
            invalidate();
            return;
        }
        outbox_.push_back(std::move(line));
        if (outbox_.size() == 1) {
            writeNext();
        }
    }

    void writeNext() {
        // The buffer points into the front string, which therefore stays in the deque during the
        // write; push_back on a deque does not move it.
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              // invalidate empties the outbox, so closed_ is tested before front()
                              // is used.
                              if (ec || self->closed_) {
                                  self->invalidate();
                                  return;
                              }
                              self->unsent_ -= self->outbox_.front().size();
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty()) {
                                  self->writeNext();
                              }
                          });
    }

    // closed_ is set before the callbacks, so a handler that arrives later, or a call back from
    // the session, finds nothing to do and the connection is counted off once.
    void invalidate() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        outbox_.clear();
        session_->close();
        onClose_();
    }

    Socket socket_;
    std::shared_ptr<ClientSession> session_;
    // Refers to the listener's limits; onClose_ holds the Impl that owns them, so they live as
    // long as this object.
    const IpcLimits& limits_;
    std::function<void()> onClose_;
    std::string inbox_;
    std::deque<std::string> outbox_;
    std::size_t unsent_ = 0;
    std::size_t queued_ = 0;
    bool closed_ = false;
};

}  // namespace

struct UnixIpcListener::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& context, ProxyDaemon& d, CodeSigning& s, std::string r, IpcLimits l)
        : io(context), daemon(d), signing(s), requirement(std::move(r)), limits(l) {}

    ~Impl() {
        checkWork.reset();
        checkIo.stop();
        // A check stuck on a hostile file must not hold up the end of the process.
        if (checkThread.joinable()) {
            checkThread.detach();
        }
    }

    asio::io_context& io;
    ProxyDaemon& daemon;
    CodeSigning& signing;
    std::string requirement;
    IpcLimits limits;
    asio::local::stream_protocol::acceptor acceptor{io};
    std::filesystem::path path;
    // Both counters change only on `io`. pendingChecks covers a client from admit to the verdict,
    // connections from open to invalidate.
    std::size_t connections = 0;
    std::size_t pendingChecks = 0;
    // Peer checks read files the peer chose; they run here, away from the socket's thread and
    // from the daemon's queue.
    asio::io_context checkIo{1};
    asio::executor_work_guard<asio::io_context::executor_type> checkWork{
        asio::make_work_guard(checkIo)};
    std::thread checkThread;

    void acceptNext() {
        acceptor.async_accept(
            [self = shared_from_this()](boost::system::error_code ec, Socket socket) {
                if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) {
                    return;
                }
                if (!ec) {
                    self->admit(std::move(socket));
                }
                self->acceptNext();
            });
    }

    void admit(Socket socket) {
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            connections >= limits.maxConnections || pendingChecks >= limits.maxPendingChecks) {
            return;
        }
        ++pendingChecks;
        auto held = std::make_shared<Socket>(std::move(socket));
        // First the user, on the daemon's queue: nobody but the console administrator makes
        // the helper look at a single file.
        // The socket travels with the steps but is only ever touched, and closed, on `io`.
        daemon.queue().async([self = shared_from_this(), held = std::move(held), peer]() mutable {
            auto session = self->daemon.accept(peer.uid);
            if (!session) {
                // Even a refusal goes back to `io`, which lowers the counter and closes the socket
                // by dropping its last reference.
                asio::post(self->io, [self, held = std::move(held)] { --self->pendingChecks; });
                return;
            }
            asio::post(self->checkIo, [self, held = std::move(held), peer,
                                       session = std::move(session)]() mutable {
                const bool ok = self->signing.processSatisfies(peer.pid, self->requirement);
                asio::post(self->io,
                           [self, held = std::move(held), session = std::move(session), ok] {
                               --self->pendingChecks;
                               if (ok && self->acceptor.is_open()) {
                                   self->open(std::move(*held), session);
                               }
                           });
            });
        });
    }

    void open(Socket socket, std::shared_ptr<ClientSession> session) {
        ++connections;
        std::make_shared<Connection>(std::move(socket), std::move(session), limits,
                                     [self = shared_from_this()] { --self->connections; })
            ->start();
    }
};

UnixIpcListener::UnixIpcListener(asio::io_context& io, ProxyDaemon& daemon, CodeSigning& signing,
                                 std::string requirement, IpcLimits limits)
    : impl_(std::make_shared<Impl>(io, daemon, signing, std::move(requirement), limits)) {}

UnixIpcListener::~UnixIpcListener() = default;

Result<void> UnixIpcListener::listen(const std::filesystem::path& socketPath) {
    using asio::local::stream_protocol;
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return fail(socketPath.string() + " exists and is not a socket");
        }
        // A socket file can outlast its process. If the probe cannot connect, the file is removed,
        // because bind fails on a path that exists; a file of another kind is left alone.
        stream_protocol::socket probe(impl_->io);
        boost::system::error_code ec;
        probe.connect(stream_protocol::endpoint(socketPath.string()), ec);
        if (!ec) {
            return fail("another helper is listening on " + socketPath.string());
        }
        ::unlink(socketPath.c_str());
    }
    boost::system::error_code ec;
    const stream_protocol::endpoint endpoint(socketPath.string());
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        impl_->acceptor.bind(endpoint, ec);
    }
    // The mode is set after bind creates the file and before listen lets clients in, so no client
    // meets the mode left by the umask.
    if (!ec && ::chmod(socketPath.c_str(), 0666) != 0) {
        ec.assign(errno, boost::system::system_category());
    }
    if (!ec) {
        impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail("cannot listen on " + socketPath.string() + ": " + ec.message());
    }
    // Set only on success, so invalidate does not delete a file this listener did not make.
    impl_->path = socketPath;
    return {};
}

void UnixIpcListener::activate() {
    if (!impl_->checkThread.joinable()) {
        // A raw pointer: a shared one would keep the Impl alive for as long as run() lasts, and
        // only its destructor ends run().
        impl_->checkThread = std::thread([impl = impl_.get()] { impl->checkIo.run(); });
    }
    impl_->acceptNext();
}

void UnixIpcListener::invalidate() {
    boost::system::error_code ignored;
    // Closing cancels the pending accept, which ends the accept loop; connections already open go
    // on.
    impl_->acceptor.close(ignored);
    if (!impl_->path.empty()) {
        ::unlink(impl_->path.c_str());
    }
}

}  // namespace tobiri
