/*
 * Feeds desktop commands from a reading thread to the event loop and runs the site check they ask
 * for. The thread polls the shared reader, cuts its bytes into lines and posts each line to the
 * loop, where "check-sites" starts one check at a time; its results and the closing line go out as
 * JSON. `State` is shared by the thread, the posted handlers and the running check, so it can
 * outlive the `DesktopCommands` that made it. Its `running` flag is used only on the event loop
 * and needs no lock.
 */
#include "check.hpp"

#include "clientcore/client.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace vantu::client {
namespace {

/// A direct dial of the site check has no limit of its own: the check's context ends it.
constexpr asiox::Clock::duration directDialLimit = std::chrono::hours(1);

std::string withoutCR(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The parameters are taken by value because the coroutine may still be suspended when the strings
// its caller referred to are gone. The address is split only to judge the host, and the dial gets
// the text unchanged: "localhost:80" is dialled directly, and an address that does not split
// returns its error without a dial.
asio::awaitable<transport::ConnResult> splitDial(sitecheck::Dial tunnel, asiox::Context ctx,
                                                 std::string network, std::string address) {
    const auto hp = textx::splitHostPort(address);
    if (!hp) {
        co_return hp.error();
    }
    if (desktopDirect(hp->host)) {
        co_return co_await transport::dialTCP(ctx, network, address, directDialLimit);
    }
    co_return co_await tunnel(ctx, network, address);
}

}  // namespace

// Bytes after the line feed stay for the next call: "a\r\nb\n" gives "a", then "b", then nothing.
// A blank line comes back as an empty string, which is not the same as no line.
std::optional<std::string> CommandScanner::next() {
    const auto nl = pending_.find('\n');
    if (nl == std::string::npos) {
        return std::nullopt;
    }
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return withoutCR(std::move(line));
}

std::optional<std::string> CommandScanner::finish() {
    if (pending_.empty()) {
        return std::nullopt;
    }
    // The exchange empties the buffer, so a second call returns nothing.
    return withoutCR(std::exchange(pending_, {}));
}

sitecheck::Dial desktopSiteDial(std::shared_ptr<clientcore::Upstream> upstream) {
    sitecheck::Dial tunnel =
        sitecheck::TunnelDial([upstream](const asiox::Context& ctx, proto::Addr addr) {
            return upstream->Open(ctx, std::move(addr));
        });
    return
        [tunnel](const asiox::Context& ctx, const std::string& network,
                 const std::string& address) { return splitDial(tunnel, ctx, network, address); };
}

struct DesktopCommands::State {
    State(asiox::Context c, std::function<void()> s, std::shared_ptr<clientcore::Upstream> u,
          LineOutput o)
        : ctx(std::move(c)),
          stop(std::move(s)),
          upstream(std::move(u)),
          output(o),
          tasks(ctx.executor()) {}

    // Must stay declared before `tasks`, whose initialiser takes the executor from this member;
    // the constructor's parameter has been moved from by then.
    asiox::Context ctx;
    std::function<void()> stop;
    std::shared_ptr<clientcore::Upstream> upstream;
    LineOutput output;
    asiox::TaskGroup tasks;
    /// A site check runs; a second "check-sites" meanwhile is ignored.
    bool running = false;
};

DesktopCommands::DesktopCommands(asiox::Context ctx, std::function<void()> stop,
                                 config::LineReader& reader,
                                 std::shared_ptr<clientcore::Upstream> upstream, LineOutput output)
    : reader_(reader),
      state_(
          std::make_shared<State>(std::move(ctx), std::move(stop), std::move(upstream), output)) {}

// The byte wakes the `poll` in `readLoop`. The join comes before the descriptors are closed, since
// the thread still polls one of them. Without a successful `start` they are still -1 and are
// skipped.
DesktopCommands::~DesktopCommands() {
    if (thread_.joinable()) {
        const char byte = 'x';
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (const int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The pipe must exist before the thread that polls it. Call this once: assigning to a
// `std::thread` that is still joinable terminates the process.
void DesktopCommands::start() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "command loop pipe");
    }
    thread_ = std::thread([this] { readLoop(); });
}

asio::awaitable<void> DesktopCommands::wait() {
    co_await state_->tasks.wait();
}

asio::awaitable<void> DesktopCommands::runSiteCheck(std::shared_ptr<State> st) {
    const std::shared_ptr<clientcore::Upstream> upstream = st->upstream;
    sitecheck::HoldFunc hold = [upstream](const asiox::Context& ctx) {
        return upstream->Hold(ctx);
    };
    const LineOutput output = st->output;
    sitecheck::ReportFunc report = [output](const std::string& host, std::int64_t ms,
                                            std::string_view kind) {
        boost::json::object o;
        o["host"] = host;
        o["ms"] = ms;
        o["kind"] = kind;
        output.writeJSON(o);
    };
    co_await sitecheck::Run(st->ctx, std::move(hold), desktopSiteDial(upstream), std::move(report));
    // Cleared before the done line goes out, so a new "check-sites" sent in answer to that line is
    // accepted.
    st->running = false;
    boost::json::object done;
    done["check_done"] = true;
    output.writeJSON(done);
}

void DesktopCommands::readLoop() {
    const std::shared_ptr<State> st = state_;
    const auto onLine = [st](std::string line) {
        asio::post(st->ctx.executor(), [st, line = std::move(line)] {
            // Judged on the event loop, not on the reading thread: of two quick "check-sites"
            // lines, the first handler sets `running` and the second sees it. The match is exact,
            // so a trailing space makes a line unknown.
            if (line != "check-sites" || st->running || st->ctx.isDone()) {
                return;
            }
            st->running = true;
            st->tasks.spawn(runSiteCheck(st));
        });
    };
    CommandScanner scanner;
    std::array<char, commandLineLimit> buf{};
    for (;;) {
        while (auto line = scanner.next()) {
            onLine(std::move(*line));
        }
        // 63 characters and a line feed just fit; 64 bytes without one leave no room. Complete
        // lines were taken out above, so what is left here is a single unfinished line.
        if (scanner.room() == 0) {
            break;  // a line too long for a command
        }
        // `poll` sees only the descriptor. With bytes already in the reader's buffer it could
        // block while a command waits there.
        if (!reader_.hasBuffered()) {
            pollfd fds[2] = {{reader_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // Tested before the input is read, and returns without posting `stop`.
            if (fds[1].revents != 0) {
                return;  // the loop is being torn down: nobody listens any more
            }
        }
        const auto got = reader_.readSome(buf.data(), scanner.room());
        if (!got) {
            const error_code ec = got.error();
            if (ec == boost::system::errc::interrupted ||
                ec == boost::system::errc::resource_unavailable_try_again) {
                continue;
            }
            break;
        }
        if (*got == 0) {
            if (auto last = scanner.finish()) {
                onLine(std::move(*last));
            }
            break;
        }
        scanner.add(std::string_view(buf.data(), *got));
    }
    // The desktop application closed its end (or spoke nonsense): the run ends.
    asio::post(st->ctx.executor(), [st] { st->stop(); });
}

}  // namespace vantu::client
