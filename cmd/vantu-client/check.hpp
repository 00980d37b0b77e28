#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "asiox/task_group.hpp"
#include "clientcore/upstream.hpp"
#include "config/line_reader.hpp"
#include "desktop.hpp"
#include "sitecheck/sitecheck.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vantu::client {

/// Longest command line, newline included; a longer one ends the command loop.
inline constexpr std::size_t commandLineLimit = 64;

/// Splits command lines as they arrive: lines end at a line feed, a carriage return before it
/// is dropped, a line that fills `commandLineLimit` bytes without its line feed is an overflow,
/// and at the end of input the bytes left over make a last line.
class CommandScanner {
public:
    /// How many bytes may be added now; 0 once the buffer is full without a line feed.
    std::size_t room() const { return commandLineLimit - pending_.size(); }
    void add(std::string_view bytes) { pending_.append(bytes); }
    /// The next complete line, if there is one.
    std::optional<std::string> next();
    /// At the end of input: the bytes left over, if any, as the last line.
    std::optional<std::string> finish();

private:
    std::string pending_;
};

/// The split dial of the site check: "host:port" of a direct destination is dialled directly
/// (bounded by the check's context only), every other one through the tunnel.
sitecheck::Dial desktopSiteDial(std::shared_ptr<clientcore::Upstream> upstream);

/// The command loop of the desktop modes. A thread of its own reads standard input through
/// the shared reader (a read cannot be cancelled) and hands each line to the event loop:
/// "check-sites" starts a site check unless one runs, whose results go to `output` as JSON
/// lines followed by {"check_done":true}; other lines are ignored. The end of input, a read
/// error or an overlong line calls `stop`.
///
/// Thread safety: construct, `start`, `wait` and destroy on the event loop's thread; the
/// reading thread only posts to the loop.
class DesktopCommands {
public:
    DesktopCommands(asiox::Context ctx, std::function<void()> stop, config::LineReader& reader,
                    std::shared_ptr<clientcore::Upstream> upstream, LineOutput output);
    /// Stops the reading thread and waits for it.
    ~DesktopCommands();
    DesktopCommands(const DesktopCommands&) = delete;
    DesktopCommands& operator=(const DesktopCommands&) = delete;

    void start();
    /// Returns once no site check runs (after the context has ended).
    asio::awaitable<void> wait();

private:
    struct State;
    void readLoop();
    static asio::awaitable<void> runSiteCheck(std::shared_ptr<State> st);

    config::LineReader& reader_;
    std::shared_ptr<State> state_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace vantu::client
