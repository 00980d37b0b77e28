/*
 * Provides the desktop client's output lines, its loopback proxies and the choice of route for
 * each destination. `listen` opens the acceptors, `serve` then runs a frontend on each open one
 * with the dialer it is given, and `close` shuts them. `DesktopDialer` brings a name to one ASCII
 * form, asks `desktopDirect` about it, and either dials directly or hands the target to the
 * tunnel. `waitDesktopReady` holds the start back until the tunnel can be used. Failures travel as
 * error codes and become short words only when a line is written.
 */
#include "asiox/errors.hpp"
#include "asiox/sleep.hpp"
#include "asiox/task_group.hpp"
#include "desktop.hpp"
#include "mux/errors.hpp"
#include "proto/errors.hpp"
#include "socks/socks.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <unicode/uidna.h>

#include <cerrno>
#include <unistd.h>

namespace vantu::client {
namespace {

using asio::ip::tcp;

// Errors of the conversion of destination names.
enum class IDNAError { errInvalid = 1 };

class IDNACategory final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "idna"; }
    std::string message(int /*ev*/) const override { return "idna: invalid domain name"; }
};

error_code idnaError() {
    // An `error_code` keeps only a pointer to its category, so the category has to be static to
    // outlive the errors made from it.
    static const IDNACategory category;
    return {static_cast<int>(IDNAError::errInvalid), category};
}

// UTS #46 lookup: mapping, STD3 rules, bidi and joiner checks, non-transitional.
const UIDNA* lookupProfile() {
    // Opened on first use and kept for the life of the process. A failed open is remembered as
    // null, so every later conversion fails as well.
    static const UIDNA* profile = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* p = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI |
                                             UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                                         &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return profile;
}

}  // namespace

error_code LineOutput::writeLine(std::string_view line) const {
    // The line and its line feed share one buffer so that they normally leave in a single write;
    // two writes could let other output in between.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::size_t done = 0;
    // An interrupted write counts as an attempt too, so the loop ends after 64 rounds at most.
    // Giving up or failing midway can leave part of the line written.
    for (int attempt = 0; attempt < 64 && done < buf.size(); ++attempt) {
        const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, boost::system::system_category()};
        }
        done += static_cast<std::size_t>(n);
    }
    if (done < buf.size()) {
        return asio::error::would_block;
    }
    return {};
}

error_code LineOutput::writeJSON(const boost::json::object& o) const {
    return writeLine(boost::json::serialize(o));
}

error_code desktopReply(const LineOutput& output, std::string_view key, std::string_view value) {
    boost::json::object o;
    o[key] = value;
    return output.writeJSON(o);
}

std::string_view desktopListenError(const error_code& ec) {
    if (ec == boost::system::errc::address_in_use) {
        return "proxy_port_in_use";
    }
    if (ec == boost::system::errc::permission_denied ||
        ec == boost::system::errc::operation_not_permitted) {
        return "proxy_port_access_denied";
    }
    return "proxy_listen_failed";
}

std::string_view desktopStartFailedWord(const error_code& err) {
    // The default also takes in codes not listed here: a 5 would give "unreachable", just as an
    // error without a code does.
    switch (proto::AdmissionCode(err)) {
        case 1:
            return "device_required";
        case 2:
            return "device_limit";
        case 3:
            return "device_revoked";
        case 4:
            return "subscription_invalid";
        default:
            return "unreachable";
    }
}

error_code desktopStartFailed(const LineOutput& output, const error_code& err) {
    return desktopReply(output, "error", desktopStartFailedWord(err));
}

boost::system::result<std::unique_ptr<tcp::acceptor>> listenDesktopProxy(
    const asio::any_io_executor& ex, std::int64_t port, const LineOutput& output) {
    error_code ec;
    auto ln = std::make_unique<tcp::acceptor>(ex);
    // Checked before the cast to 16 bits: 65536 would become 0, which asks the system for any free
    // port. Such a port is reported as "proxy_listen_failed".
    if (port < 1 || port > 65535) {
        ec = asio::error::invalid_argument;
    } else {
        const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
        ln->open(at.protocol(), ec);
        if (!ec) {
            // Lets the port be bound again while old connections linger in TIME_WAIT. A failure to
            // set the option is dropped, as `bind` decides whether the port can be had.
            ln->set_option(tcp::acceptor::reuse_address(true), ec);
            ec.clear();
            ln->bind(at, ec);
        }
        if (!ec) {
            ln->listen(asio::socket_base::max_listen_connections, ec);
        }
    }
    if (ec) {
        boost::json::object o;
        o["error"] = desktopListenError(ec);
        o["port"] = port;
        output.writeJSON(o);
        return ec;
    }
    return ln;
}

std::string listenerAddress(const tcp::acceptor& ln) {
    error_code ec;
    // If the query fails, the endpoint is a default one and the text shows port 0; nothing is
    // thrown.
    const auto at = ln.local_endpoint(ec);
    return textx::joinHostPort(at.address().to_string(), std::to_string(at.port()));
}

error_code DesktopLocalProxies::listen(const asio::any_io_executor& ex, const LineOutput& output) {
    // Tested before anything is opened; otherwise the second bind would fail and blame a port that
    // this process holds itself.
    if (config_.HTTP && config_.SOCKS5 && config_.HTTP->Port == config_.SOCKS5->Port) {
        desktopReply(output, "error", "proxy_ports_conflict");
        return asio::error::address_in_use;
    }
    if (config_.HTTP) {
        auto ln = listenDesktopProxy(ex, config_.HTTP->Port, output);
        if (!ln) {
            return ln.error();
        }
        http_ = std::move(*ln);
    }
    if (config_.SOCKS5) {
        auto ln = listenDesktopProxy(ex, config_.SOCKS5->Port, output);
        if (!ln) {
            // Gives back the HTTP port, if it was opened, so a failed call leaves no listener
            // behind.
            close();
            return ln.error();
        }
        socks5_ = std::move(*ln);
    }
    return {};
}

// The pointers stay set, so a repeated call only closes acceptors that are closed already. `serve`
// must not follow, because it goes by the pointers alone.
void DesktopLocalProxies::close() {
    error_code ignored;
    if (http_) {
        http_->close(ignored);
    }
    if (socks5_) {
        socks5_->close(ignored);
    }
}

namespace {

// One accept loop; ends `whenDone` when it returns, so that the other loop ends too.
asio::awaitable<void> serveHTTPLoop(socks::Frontend& frontend, asiox::Context ctx,
                                    tcp::acceptor& ln, asiox::Context whenDone) {
    co_await frontend.ServeHTTP(std::move(ctx), ln);
    whenDone.cancel();
}

// The answer of a tunnel that cannot carry datagrams.
asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>> unsupportedDatagrams() {
    co_return error_code(mux::Error::ErrUDPUnsupported);
}

}  // namespace

asio::awaitable<error_code> DesktopLocalProxies::serve(asiox::Context ctx, socks::Dialer& dialer,
                                                       const LineOutput& output,
                                                       const diag::Logger& logger) {
    // Both frontends live in this coroutine's frame, and the accept loops refer to them; the frame
    // must therefore last until both loops have ended.
    socks::Frontend httpFrontend;
    socks::Frontend socksFrontend;
    httpFrontend.Logger = logger;
    socksFrontend.Logger = logger;
    if (config_.HTTP) {
        httpFrontend.Dialer = &dialer;
        httpFrontend.Username = config_.HTTP->Username;
        httpFrontend.Password = config_.HTTP->Password;
    }
    if (config_.SOCKS5) {
        socksFrontend.Dialer = &dialer;
        socksFrontend.Username = config_.SOCKS5->Username;
        socksFrontend.Password = config_.SOCKS5->Password;
    }
    if (http_ && socks5_) {
        boost::json::object o;
        o["httpAddress"] = listenerAddress(*http_);
        o["socks5Address"] = listenerAddress(*socks5_);
        // The listeners are already open at this point, so whoever reads the addresses can connect
        // at once, even before the first accept.
        if (const error_code wec = output.writeJSON(o)) {
            co_return wec;
        }
        // Cancellation then no longer throws at the awaits below, so the code still reaches the
        // wait for the HTTP task.
        co_await asio::this_coro::throw_if_cancelled(false);
        const auto ex = co_await asio::this_coro::executor;
        // Cancelling this context ends the two loops without cancelling the caller's `ctx`, which
        // lets the caller tell a loop that ended on its own from an ordered stop.
        const asiox::Context both = ctx.withCancel();
        asiox::TaskGroup httpTask(ex);
        httpTask.spawn(serveHTTPLoop(httpFrontend, both, *http_, both));
        co_await socksFrontend.ServeSOCKS5(both, *socks5_);
        // Reached when the SOCKS5 loop ends, and stops the HTTP loop. If HTTP ended first,
        // `serveHTTPLoop` has already cancelled `both`, which is what ended the SOCKS5 loop.
        both.cancel();
        // The wait must not be cut short: the HTTP task still uses `httpFrontend` in this frame.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await httpTask.wait();
        co_return error_code{};
    }
    // At most one listener is open from here on. With none, the call succeeds without writing an
    // address line.
    tcp::acceptor* ln = http_ ? http_.get() : socks5_.get();
    if (ln == nullptr) {
        co_return error_code{};
    }
    if (const error_code wec = desktopReply(output, "proxyAddress", listenerAddress(*ln))) {
        co_return wec;
    }
    if (http_) {
        co_await httpFrontend.ServeHTTP(std::move(ctx), *http_);
    } else {
        co_await socksFrontend.ServeSOCKS5(std::move(ctx), *socks5_);
    }
    co_return error_code{};
}

// The Unicode entry serves callers that test a name without converting it, such as the site check;
// `DesktopDialer` converts first and meets the ASCII form.
const std::array<std::string_view, 5> directDomains = {"ru", "xn--p1ai", "рф", "vk.com",
                                                       "localhost"};
const std::array<std::string_view, 3> directIPs = {"127.0.0.1", "::1", "[::1]"};

bool desktopDirect(std::string_view host) {
    const std::string h = proto::NormalizeHost(host);
    for (const std::string_view d : directDomains) {
        // A suffix counts only at a label boundary. For "localhost", "api.localhost" has a dot at
        // index 13 - 9 - 1 = 3 and matches, while "mylocalhost" has "y" at index 1 and does not.
        // The size test keeps that index from wrapping below zero.
        if (h == d ||
            (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.')) {
            return true;
        }
    }
    // Addresses must equal an entry as text; no network range is tested.
    for (const std::string_view ip : directIPs) {
        if (h == ip) {
            return true;
        }
    }
    return false;
}

boost::system::result<std::string> idnaToASCII(std::string_view host) {
    const UIDNA* profile = lookupProfile();
    // The limit also keeps the casts to `int32_t` below in range and the output buffer at 1024 * 4
    // + 64 = 4160 bytes or less.
    if (profile == nullptr || host.size() > 1024) {
        return idnaError();
    }
    // Lengths are not limited here (lookup processing does not verify them): the address
    // encoder refuses a name that is too long for the wire.
    constexpr std::uint32_t ignored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    std::string out(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        uidna_nameToASCII_UTF8(profile, host.data(), static_cast<int32_t>(host.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // ICU reports a bad name in `info.errors` while `status` still says success, so both are
    // tested. A result too long for the buffer shows up as a failed `status`.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n < 0) {
        return idnaError();
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> DesktopDialer::Open(
    const asiox::Context& ctx, const proto::Addr& addr) {
    proto::Addr target = addr;
    std::string host;
    if (target.Type == proto::AddrDomain) {
        auto ascii = idnaToASCII(target.Host);
        if (!ascii) {
            co_return ascii.error();
        }
        // The same normalised name is used for the test, the direct dial and the tunnel, so a host
        // cannot be judged in one spelling and dialled in another.
        target.Host = proto::NormalizeHost(*ascii);
        host = target.Host;
    } else {
        host = proto::FormatIP(target.IP.span());
    }
    if (desktopDirect(host)) {
        co_return co_await dial_(ctx, "tcp",
                                 textx::joinHostPort(host, std::to_string(target.Port)));
    }
    // Awaited here rather than returned, because `target` lives in this frame and is passed by
    // reference.
    co_return co_await tunnel_->Open(ctx, target);
}

asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>>
DesktopDialer::OpenDatagrams(const asiox::Context& ctx) {
    // Null when the `dynamic_cast` in the constructor found no datagram support in the tunnel. The
    // error is delivered when the returned awaitable is awaited.
    if (datagrams_ == nullptr) {
        return unsupportedDatagrams();
    }
    return datagrams_->OpenDatagrams(ctx);
}

asio::awaitable<boost::system::result<std::unique_ptr<asiox::ByteStream>>> UpstreamDialer::Open(
    const asiox::Context& ctx, const proto::Addr& addr) {
    // No coroutine of its own: the references go straight on, so the caller keeps `ctx` and `addr`
    // alive until the await is over.
    return upstream_->Open(ctx, addr);
}

asio::awaitable<boost::system::result<std::unique_ptr<mux::DatagramConn>>>
UpstreamDialer::OpenDatagrams(const asiox::Context& ctx) {
    return upstream_->OpenDatagrams(ctx);
}

asio::awaitable<error_code> waitDesktopReady(asiox::Context ctx, clientcore::Upstream& upstream) {
    const error_code started = co_await upstream.WaitStarted(ctx);
    if (started) {
        co_return started;
    }
    // Readiness is noticed up to one poll interval late, 25 ms. The loop has no limit of its own;
    // `ctx` has to carry one.
    while (!upstream.Ready()) {
        const error_code slept = co_await asiox::sleepFor(ctx, desktopReadyPoll);
        if (slept) {
            // When the context ended the sleep, its own error is returned, so a timeout is
            // reported as such and not as an interrupted sleep.
            co_return ctx.isDone() ? ctx.err() : slept;
        }
    }
    co_return error_code{};
}

}  // namespace vantu::client
