/*
 * Turns log calls into single JSON lines and hands each one to a sink. Open parses the level,
 * picks standard error or a file, and builds a Logger through forSink, which formats the role and
 * build attributes once; with copies that text and extends it. log then adds the time, level,
 * message and the event's own attributes around it and makes one write call. A logger and those
 * derived from it share one immutable Core, and locking is left to the sinks.
 */
#include "diag/log.hpp"

#include "diag/diag.hpp"
#include "diag/json_text.hpp"
#include "diag/log_file.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace vantu::diag {
namespace {

struct NamedLevel {
    std::string_view name;  // as written in a line
    Level level;
};

// Must stay in ascending order of level: LevelName keeps the last entry that does not exceed its
// argument.
constexpr NamedLevel namedLevels[] = {
    {"DEBUG", Level::Debug},
    {"INFO", Level::Info},
    {"WARN", Level::Warn},
    {"ERROR", Level::Error},
};

// Folds only `a`, and only ASCII letters, so the result does not depend on the locale; `upper`
// must already be in upper case.
bool equalsIgnoringCase(std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c != upper[i]) {
            return false;
        }
    }
    return true;
}

// Standard error, shared by every logger of the process that has no log file.
class StderrSink final : public Sink {
public:
    void write(std::string_view line) override {
        // Held across the whole loop, so that the rest of a line after a short write follows its
        // first part directly.
        std::lock_guard lock(mu_);
        // A blocking write normally takes the whole line at once; the loop only covers
        // interruptions and short writes, and gives up rather than spin.
        for (int attempt = 0; attempt < 64 && !line.empty(); ++attempt) {
            ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    std::mutex mu_;
};

}  // namespace

boost::system::result<Level> ParseLevel(std::string_view text) {
    std::size_t sign = text.find_first_of("+-");
    // Without a sign, `sign` is npos and substr returns the whole text as the name.
    std::string_view name = text.substr(0, sign);
    const NamedLevel* base = nullptr;
    for (const auto& named : namedLevels) {
        if (equalsIgnoringCase(name, named.name)) {
            base = &named;
        }
    }
    if (base == nullptr) {
        return make_error_code(Error::ErrLevelName);
    }
    if (sign == std::string_view::npos) {
        return base->level;
    }
    // The offset is a sign and at least one decimal digit, nothing else.
    std::string_view digits = text.substr(sign + 1);
    // from_chars accepts a minus sign itself, so without this check "info+-2" would pass as an
    // offset.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
        return make_error_code(Error::ErrLevelOffset);
    }
    int offset = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    // Catches both an offset too large for int and trailing characters, as in "info+2x".
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return make_error_code(Error::ErrLevelOffset);
    }
    // Computed in 64 bits because the sum can leave the int range, as "error+2147483647" does;
    // "WARN-1" gives 4 - 1 = 3.
    std::int64_t value = static_cast<std::int64_t>(base->level) +
                         (text[sign] == '-' ? -std::int64_t{offset} : std::int64_t{offset});
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return make_error_code(Error::ErrLevelOffset);
    }
    return static_cast<Level>(value);
}

std::string LevelName(Level level) {
    // The nearest named level at or below this one; below debug, debug with a negative offset.
    const NamedLevel* base = &namedLevels[0];
    // No early exit, so the highest match wins: level 3 matches DEBUG and INFO and becomes
    // "INFO+3". Level -6 matches nothing, keeps DEBUG and becomes "DEBUG-2", the minus coming from
    // to_string.
    for (const auto& named : namedLevels) {
        if (named.level <= level) {
            base = &named;
        }
    }
    std::string out(base->name);
    std::int64_t offset =
        std::int64_t{static_cast<int>(level)} - std::int64_t{static_cast<int>(base->level)};
    if (offset != 0) {
        if (offset > 0) {
            out.push_back('+');
        }
        out += std::to_string(offset);
    }
    return out;
}

// Fixed once built and shared between loggers. log calls the clock without a lock, so a custom
// clock must tolerate concurrent calls.
struct Logger::Core {
    std::shared_ptr<Sink> sink;
    Level minLevel;
    Clock clock;
};

Logger Logger::forSink(std::shared_ptr<Sink> sink, std::string_view role, Level level,
                       Clock clock) {
    Logger logger;
    // A null sink yields the discarding logger, whose core_ and attrs_ are both empty; the other
    // members test core_ before they use either.
    if (sink == nullptr) {
        return logger;
    }
    logger.core_ = std::make_shared<const Core>(Core{std::move(sink), level, std::move(clock)});
    std::string attrs;
    detail::appendMember(attrs, "role", AttrValue(role));
    detail::appendMember(attrs, "build", AttrValue(Build()));
    logger.attrs_ = std::make_shared<const std::string>(std::move(attrs));
    return logger;
}

Logger Logger::with(std::string key, AttrValue value) const {
    if (core_ == nullptr) {
        return *this;
    }
    Logger derived;
    derived.core_ = core_;
    // Works on a copy, so this logger and its other descendants keep their own attributes. A
    // repeated key is appended again, not replaced.
    std::string attrs = *attrs_;
    detail::appendMember(attrs, key, value);
    derived.attrs_ = std::make_shared<const std::string>(std::move(attrs));
    return derived;
}

bool Logger::enabled(Level level) const {
    return core_ != nullptr && level >= core_->minLevel;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (!enabled(level)) {
        return;
    }
    auto now = core_->clock ? core_->clock() : std::chrono::system_clock::now();
    std::string line;
    line.reserve(160 + attrs_->size() + msg.size() + attrs.size() * 24);
    line += "{\"time\":\"";
    detail::appendTime(line, now);
    line += "\",\"level\":";
    detail::appendString(line, LevelName(level));
    line += ",\"msg\":";
    detail::appendString(line, msg);
    // Each piece already starts with its comma, so the stored text and the event's attributes can
    // follow "msg" directly.
    line += *attrs_;
    for (const auto& attr : attrs) {
        detail::appendMember(line, attr.key, attr.value);
    }
    // The only raw newline in the line, since appendString escapes those inside keys and text.
    line += "}\n";
    core_->sink->write(line);
}

boost::system::result<Opened> Open(std::string_view role, std::string_view level,
                                   const std::string& path) {
    auto parsed = ParseLevel(level);
    if (!parsed) {
        return parsed.error();
    }
    if (path.empty()) {
        // One sink for all calls, so that every logger opened on standard error uses the same
        // mutex.
        static const auto stderrSink = std::make_shared<StderrSink>();
        return Opened{Logger::forSink(stderrSink, role, *parsed), nullptr};
    }
    auto file = std::make_shared<LogFile>(path);
    if (auto ec = file->open()) {
        return ec;
    }
    // Logger and closer share the same LogFile, so closing it acts on the file the logger writes
    // to.
    return Opened{Logger::forSink(file, role, *parsed), file};
}

}  // namespace vantu::diag
