/*
 * Turns command-line arguments into typed variables owned by the caller, and builds the help text
 * for them. The defining methods write a default through the given pointer and store the flag by
 * name; `Parse` then runs `parseOne` until the flags end, converting each value straight into its
 * target. Flags must therefore be defined before `Parse`, and their pointers must stay valid until
 * it returns. `ParseCommandLine` wraps this for a tool and turns the outcome into an exit status.
 */
#include "flags/flag_set.hpp"

#include "textx/quote.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vantu::flags {
namespace {

enum class NumError { None, Syntax, Range };

const char* numErrorText(NumError e) {
    return e == NumError::Range ? "value out of range" : "parse error";
}

char lower(char c) {
    // Setting bit 0x20 turns 'A' to 'Z' into 'a' to 'z'. Other characters may change too, but none
    // becomes a letter, so comparing the result with letters is exact.
    return static_cast<char>(c | 0x20);
}

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        s.remove_prefix(1);
    }
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        // A base prefix counts as a digit here, so "0x_1F" passes, while "_1" fails because `saw`
        // is still '^'.
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    return saw != '_';
}

// Unsigned integer with the base taken from its prefix: 0b, 0o, 0x, a leading 0 for octal.
NumError parseUint(std::string_view s, std::uint64_t& out) {
    if (s.empty()) {
        return NumError::Syntax;
    }
    // `underscoreOK` needs the base prefix that is cut off below, so the full text is kept.
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A lone "0" also comes here: nothing is left after the cut, the loop does not run and
            // the result is 0. "08" fails because 8 is not below the base.
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr std::uint64_t maxVal = std::numeric_limits<std::uint64_t>::max();
    // Smallest `n` for which `n * base` no longer fits in 64 bits. In base 10 it is
    // 1844674407370955162: ten times that is 18446744073709551620, just over the maximum of
    // 18446744073709551615.
    const std::uint64_t cutoff = maxVal / base + 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return NumError::Syntax;
        }
        if (d >= base) {
            return NumError::Syntax;
        }
        if (n >= cutoff) {
            return NumError::Range;
        }
        n *= base;
        const std::uint64_t n1 = n + d;
        // The product fits by now, but adding the digit can still wrap: 18446744073709551610 plus
        // 5 is the maximum, plus 6 wraps to 0, which is less than `n`.
        if (n1 < n) {
            return NumError::Range;
        }
        n = n1;
    }
    if (underscores && !underscoreOK(whole)) {
        return NumError::Syntax;
    }
    out = n;
    return NumError::None;
}

// Takes off one sign and leaves the rest to `parseUint`, so "-0x10" gives -16 and "+-5" is a
// syntax error. `out` is written only on success, so a rejected value leaves the caller's variable
// as it was.
NumError parseInt(std::string_view s, std::int64_t& out) {
    if (s.empty()) {
        return NumError::Syntax;
    }
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t un = 0;
    if (auto e = parseUint(s, un); e != NumError::None) {
        return e;
    }
    constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
    // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
    // is out of range.
    if ((!neg && un >= cutoff) || (neg && un > cutoff)) {
        return NumError::Range;
    }
    // Negating in unsigned arithmetic avoids signed overflow at the lowest value, where 2^63
    // negates to itself and converts to the minimum.
    out = neg ? static_cast<std::int64_t>(~un + 1) : static_cast<std::int64_t>(un);
    return NumError::None;
}

std::string usageWith(const FlagSet& flags, std::string_view about) {
    std::string text = flags.Usage();
    text += about;
    if (!about.empty() && about.back() != '\n') {
        text += '\n';
    }
    return text;
}

}  // namespace

bool parseBoolValue(std::string_view s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return true;
    }
    return false;
}

// A second definition under the same name replaces the first, pointer included.
void FlagSet::define(std::string name, Flag flag) {
    flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
    // The help text must be made before `def` is moved into the target.
    std::string text = def.empty() ? std::string() : textx::quote(def);
    *target = std::move(def);
    define(std::move(name), Flag{target, std::move(usage), std::move(text)});
}

void FlagSet::Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage) {
    *target = def;
    define(std::move(name), Flag{target, std::move(usage), def == 0 ? "" : std::to_string(def)});
}

void FlagSet::Uint(std::string name, std::uint64_t* target, std::uint64_t def, std::string usage) {
    *target = def;
    define(std::move(name), Flag{target, std::move(usage), def == 0 ? "" : std::to_string(def)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
    *target = def;
    define(std::move(name), Flag{target, std::move(usage), def ? "true" : ""});
}

void FlagSet::Strings(std::string name, std::vector<std::string>* target, std::string usage) {
    target->clear();
    define(std::move(name), Flag{target, std::move(usage), ""});
}

FlagSet::ParseResult FlagSet::parseOne(std::span<const std::string> args, std::size_t& next,
                                       bool& done) {
    const std::string& s = args[next];
    // An empty argument, a lone "-" and a word without a dash end the flags without being
    // consumed, so `Parse` keeps them as the first leftover.
    if (s.size() < 2 || s[0] != '-') {
        done = true;
        return {};
    }
    std::size_t dashes = 1;
    if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) {
            ++next;  // "--" ends the flags and is consumed
            done = true;
            return {};
        }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        return {Outcome::Error, "bad flag syntax: " + s};
    }
    ++next;

    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "-out=a=b" gives "out" the value "a=b". "-out=" has a value,
    // an empty one, and does not take the next argument.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
        if (name == "help" || name == "h") {
            return {Outcome::Help, {}};
        }
        return {Outcome::Error, "flag provided but not defined: -" + name};
    }

    // A boolean never looks at the next argument: in "-v false" the flag becomes true, and "false"
    // ends the flags as a leftover.
    if (auto* flag = std::get_if<bool*>(&it->second.target)) {
        if (hasValue) {
            if (!parseBoolValue(value, **flag)) {
                return {Outcome::Error, "invalid boolean value " + textx::quote(value) + " for -" +
                                            name + ": parse error"};
            }
        } else {
            **flag = true;
        }
    } else {
        // The next argument is taken even when it starts with a dash, so "-n -5" works, and "-out
        // -v" stores "-v".
        if (!hasValue && next < args.size()) {
            value = args[next];
            ++next;
            hasValue = true;
        }
        if (!hasValue) {
            return {Outcome::Error, "flag needs an argument: -" + name};
        }
        NumError e = NumError::None;
        if (auto* str = std::get_if<std::string*>(&it->second.target)) {
            **str = value;
        } else if (auto* list = std::get_if<std::vector<std::string>*>(&it->second.target)) {
            (*list)->push_back(value);
        } else if (auto* i = std::get_if<std::int64_t*>(&it->second.target)) {
            e = parseInt(value, **i);
        } else {
            e = parseUint(value, *std::get<std::uint64_t*>(it->second.target));
        }
        if (e != NumError::None) {
            return {Outcome::Error, "invalid value " + textx::quote(value) + " for flag -" + name +
                                        ": " + numErrorText(e)};
        }
    }
    // Reached only after the value was accepted, so a rejected one does not mark the flag as set.
    actual_.insert(name);
    return {};
}

// On help or an error `rest_` is left as it was, and flags handled before that point keep their
// new values.
FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
    std::size_t next = 0;
    bool done = false;
    // Every pass consumes at least one argument or ends the loop.
    while (next < args.size() && !done) {
        auto result = parseOne(args, next, done);
        if (result.Result != Outcome::Ok) {
            return result;
        }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return {};
}

std::string FlagSet::Usage() const {
    std::string out = "Usage of " + program_ + ":\n";
    for (const auto& [name, flag] : flags_) {
        // The help stays on this line only if the line has at most 4 characters: "  -v" has
        // exactly 4 and gets a tab, "  -n int" has 8 and gets a new line. The heading's newline
        // ensures that a line start is found.
        out += "  -" + name;
        if (std::holds_alternative<std::string*>(flag.target) ||
            std::holds_alternative<std::vector<std::string>*>(flag.target)) {
            out += " string";
        } else if (std::holds_alternative<std::int64_t*>(flag.target)) {
            out += " int";
        } else if (std::holds_alternative<std::uint64_t*>(flag.target)) {
            out += " uint";
        }
        // Single-letter flags without a type keep their help on the same line.
        out += out.size() - out.rfind('\n') - 1 <= 4 ? "\t" : "\n    \t";
        out += flag.usage;
        if (!flag.defaultText.empty()) {
            out += " (default " + flag.defaultText + ")";
        }
        out += "\n";
    }
    return out;
}

std::optional<int> ParseCommandLine(FlagSet& flags, int argc, const char* const* argv,
                                    std::string_view about) {
    // Skips the program name; with `argc` 0 the range is empty. `Parse` copies the leftovers, so
    // `Args` stays usable after this vector is gone.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const auto parsed = flags.Parse(args);
    if (parsed.Result == FlagSet::Outcome::Help) {
        const std::string text = usageWith(flags, about);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (parsed.Result == FlagSet::Outcome::Error) {
        return UsageError(flags, parsed.Message, about);
    }
    if (!flags.Args().empty()) {
        return UsageError(flags, "unexpected argument: " + flags.Args().front(), about);
    }
    return std::nullopt;
}

int UsageError(const FlagSet& flags, std::string_view message, std::string_view about) {
    const std::string text = std::string(message) + "\n" + usageWith(flags, about);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
}

}  // namespace vantu::flags
