#include "unix_ipc_service.hpp"

#include "proxy_ipc.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <deque>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tobiri {

namespace asio = boost::asio;
namespace json = boost::json;
using Socket = asio::local::stream_protocol::socket;

void AsioSerialQueue::async(std::function<void()> block) {
    asio::post(io_, std::move(block));
}

namespace {

constexpr std::size_t maxLine = 4096;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Socket socket, std::shared_ptr<ClientSession> session)
        : socket_(std::move(socket)), session_(std::move(session)) {}

    void start() { readNext(); }

private:
    void readNext() {
        asio::async_read_until(socket_, asio::dynamic_buffer(inbox_, maxLine), '\n',
                               [self = shared_from_this()](boost::system::error_code ec,
                                                           std::size_t n) { self->onLine(ec, n); });
    }

    void onLine(boost::system::error_code ec, std::size_t n) {
        if (ec) {
            invalidate();
            return;
        }
        const std::string line = inbox_.substr(0, n - 1);
        inbox_.erase(0, n);
        if (!dispatch(line)) {
            invalidate();
            return;
        }
        readNext();
    }

    // An unreadable request ends the connection, as an invalid message would.
    bool dispatch(const std::string& line) {
        boost::system::error_code ec;
        json::value request = json::parse(line, ec);
        const auto* object = ec ? nullptr : request.if_object();
        const auto* method = object == nullptr ? nullptr : object->if_contains("method");
        if (method == nullptr || !method->is_string()) {
            return false;
        }
        const json::value* idValue = object->if_contains("id");
        json::value id = idValue == nullptr ? json::value(nullptr) : *idValue;
        auto self = shared_from_this();
        if (*method == "helperBuildWithReply:") {
            session_->helperBuild([&](std::string build) {
                send(json::object{{"id", id}, {"reply", build}});
            });
            return true;
        }
        auto reply = [self, id](std::optional<std::string> text) {
            json::object out{{"id", id}};
            out["error"] = text ? json::value(*text) : json::value(nullptr);
            self->send(out);
        };
        if (*method == "enablePAC:reply:") {
            const auto* url = object->if_contains("url");
            if (url == nullptr || !url->is_string()) {
                return false;
            }
            session_->enablePAC(std::string(url->as_string()), reply);
            return true;
        }
        if (*method == "restorePACWithReply:") {
            session_->restorePAC(reply);
            return true;
        }
        return false;
    }

    void send(const json::object& message) {
        if (closed_) {
            return;
        }
        outbox_.push_back(json::serialize(message) + "\n");
        if (outbox_.size() == 1) {
            writeNext();
        }
    }

    void writeNext() {
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) {
                                  self->invalidate();
                                  return;
                              }
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty() && !self->closed_) {
                                  self->writeNext();
                              }
                          });
    }

    void invalidate() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        session_->close();
    }

    Socket socket_;
    std::shared_ptr<ClientSession> session_;
    std::string inbox_;
    std::deque<std::string> outbox_;
    bool closed_ = false;
};

}  // namespace

struct UnixIpcListener::Impl {
    Impl(asio::io_context& context, ProxyDaemon& d, CodeSigning& s, std::string r)
        : io(context), daemon(d), signing(s), requirement(std::move(r)) {}

    asio::io_context& io;
    ProxyDaemon& daemon;
    CodeSigning& signing;
    std::string requirement;
    asio::local::stream_protocol::acceptor acceptor{io};
    std::filesystem::path path;

    void acceptNext() {
        acceptor.async_accept([this](boost::system::error_code ec, Socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            if (!ec) {
                admit(std::move(socket));
            }
            acceptNext();
        });
    }

    void admit(Socket socket) {
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
            return;
        }
        // The code check stands in for the listener's connection requirement; the daemon
        // then decides on the user. This runs on the loop, so it is a step on the queue.
        if (!signing.processSatisfies(peer.pid, requirement)) {
            return;
        }
        auto session = daemon.accept(peer.uid);
        if (!session) {
            return;
        }
        std::make_shared<Connection>(std::move(socket), std::move(session))->start();
    }
};

UnixIpcListener::UnixIpcListener(asio::io_context& io, ProxyDaemon& daemon, CodeSigning& signing,
                                 std::string requirement)
    : impl_(std::make_unique<Impl>(io, daemon, signing, std::move(requirement))) {}

UnixIpcListener::~UnixIpcListener() = default;

Result<void> UnixIpcListener::listen(const std::filesystem::path& socketPath) {
    using asio::local::stream_protocol;
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return fail(socketPath.string() + " exists and is not a socket");
        }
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
    if (!ec && ::chmod(socketPath.c_str(), 0666) != 0) {
        ec.assign(errno, boost::system::system_category());
    }
    if (!ec) {
        impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail("cannot listen on " + socketPath.string() + ": " + ec.message());
    }
    impl_->path = socketPath;
    return {};
}

void UnixIpcListener::activate() {
    impl_->acceptNext();
}

void UnixIpcListener::invalidate() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    if (!impl_->path.empty()) {
        ::unlink(impl_->path.c_str());
    }
}

}  // namespace tobiri
