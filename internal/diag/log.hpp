#pragma once

#include "diag/errors.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantu::diag {

/// Severity of an event. Values between the named ones (info+2 is 2) are valid thresholds.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

/// Parses a level name ("debug", "info", "warn", "error", any letter case), optionally
/// followed by a signed decimal offset ("info+2", "WARN-1", "error+0").
boost::system::result<Level> ParseLevel(std::string_view text);

/// The name written in the "level" member: "DEBUG", "INFO", "WARN", "ERROR", and for values
/// in between the nearest lower name plus the offset ("INFO+2").
std::string LevelName(Level level);

/// Value of one attribute: a JSON string, integer or boolean.
///
/// Any integer type converts (signed to `int64_t`, unsigned to `uint64_t`), text converts to
/// a string, and a `std::chrono::duration` converts to its whole milliseconds, which is what
/// attributes named "..._ms" carry.
class AttrValue : public std::variant<std::string, std::int64_t, std::uint64_t, bool> {
public:
    using Base = std::variant<std::string, std::int64_t, std::uint64_t, bool>;

    AttrValue(std::string s) : Base(std::move(s)) {}
    AttrValue(std::string_view s) : Base(std::string(s)) {}
    AttrValue(const char* s) : Base(std::string(s)) {}
    // A template, so that pointers, floating-point values and characters do not silently
    // become booleans.
    template <std::same_as<bool> T>
    AttrValue(T b) : Base(b) {}
    AttrValue(char) = delete;

    template <std::signed_integral T>
    requires(!std::same_as<T, char>) AttrValue(T v) : Base(static_cast<std::int64_t>(v)) {}

    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) AttrValue(T v)
        : Base(static_cast<std::uint64_t>(v)) {}

    template <class Rep, class Period>
    AttrValue(std::chrono::duration<Rep, Period> d)
        : Base(static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) {}
};

/// One key/value pair of an event or of a derived logger.
struct Attr {
    std::string key;
    AttrValue value;
};

/// Where finished lines go. `write` receives one whole line (newline included) per event.
///
/// Thread safety: implementations serialise `write` themselves, so that lines from
/// different threads never interleave.
class Sink {
public:
    virtual ~Sink() = default;
    /// Takes one complete line. Failures are the sink's business: the event is lost.
    virtual void write(std::string_view line) = 0;
};

/// Releases the output of a logger (the log file) when the program ends.
class Closer {
public:
    virtual ~Closer() = default;
    /// Closes the output and returns the close error. A later event opens it again.
    virtual error_code Close() = 0;
};

/// Source of event times. Empty means the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// A structured event logger that writes one JSON object per line.
///
/// Members of a line, in order: "time" (UTC, RFC 3339, "Z"), "level", "msg", "role",
/// "build", the attributes added with `with` in the order added, then the event's own
/// attributes in the order given.
///
/// Thread safety: a logger is immutable; copies are cheap and share one sink, and every
/// member may be called from any thread.
class Logger {
public:
    /// A logger that discards everything.
    Logger() = default;

    /// A logger over `sink` with the attributes "role" = `role` and "build" = `Build()`,
    /// dropping events below `level`, with event times taken from `clock`. Tests use this
    /// with a `MemorySink` and a fixed clock.
    static Logger forSink(std::shared_ptr<Sink> sink, std::string_view role, Level level,
                          Clock clock = {});

    /// A derived logger that writes one more attribute on every line.
    Logger with(std::string key, AttrValue value) const;

    /// Whether an event at `level` would be written. Check this before building costly
    /// attributes.
    bool enabled(Level level) const;

    /// Writes the event `msg` when `level` is enabled; errors of the output are swallowed.
    void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

    void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        log(Level::Debug, msg, attrs);
    }
    void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        log(Level::Info, msg, attrs);
    }
    void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        log(Level::Warn, msg, attrs);
    }
    void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        log(Level::Error, msg, attrs);
    }

private:
    struct Core;
    std::shared_ptr<const Core> core_;
    // The logger attributes, already formatted as `,"key":value` pieces.
    std::shared_ptr<const std::string> attrs_;
};

/// A logger and, when it writes to a file, the closer of that file.
struct Opened {
    Logger logger;
    std::shared_ptr<Closer> closer;  // empty when the log goes to standard error
};

/// Opens the diagnostic log of this process: standard error when `path` is empty, otherwise
/// the rotating owner-only file at `path`, opened at once so that its errors surface here.
/// Fails on an unparsable `level` ("log level: ...") and on the file's open or permission
/// check.
boost::system::result<Opened> Open(std::string_view role, std::string_view level,
                                   const std::string& path);

}  // namespace vantu::diag
