#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantu::flags {

/// A command-line flag set with the usual syntax of command-line tools: "-name value" or
/// "-name=value" (one or two leading dashes), boolean flags set by "-name" or given a value only
/// in the joined form ("-gzip=false"), "--" ends the flags, and parsing stops at the first
/// argument that is not a flag (a lone "-" is not one). "-h" and "-help" ask for the usage
/// unless defined as flags.
///
/// Thread safety: none; define, parse, then read.
class FlagSet {
public:
    /// `program` names the program in the usage heading.
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    /// Defines a string flag; `*target` gets `def` at once and the parsed value later.
    void String(std::string name, std::string* target, std::string def, std::string usage);
    /// Defines a signed 64-bit integer flag; values may use 0x, 0o, 0b or 0 prefixes and "_"
    /// between digits.
    void Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage);
    /// Defines an unsigned 64-bit integer flag with the same syntax, without a sign.
    void Uint(std::string name, std::uint64_t* target, std::uint64_t def, std::string usage);
    /// Defines a boolean flag; values 1, t, T, true, TRUE, True and their false forms.
    void Bool(std::string name, bool* target, bool def, std::string usage);
    /// Defines a string flag that may be given more than once: `*target` is emptied at once
    /// and gets each value in the order given.
    void Strings(std::string name, std::vector<std::string>* target, std::string usage);

    /// How a parse ended.
    enum class Outcome {
        Ok,     ///< all flags parsed
        Help,   ///< "-h" or "-help": show the usage and end successfully
        Error,  ///< malformed command line: show `Message` and the usage, end with status 2
    };

    /// Result of `Parse`.
    struct ParseResult {
        Outcome Result = Outcome::Ok;
        /// The parser's message for Outcome::Error, such as "flag needs an argument: -server".
        std::string Message;
    };

    /// Parses the arguments that follow the program name. Stops at the first error.
    ParseResult Parse(std::span<const std::string> args);

    /// The usage text: a heading line, then per flag in name order "  -name type" (no type
    /// for booleans) and an indented help line ending in " (default ...)" when the default is
    /// not the zero value.
    std::string Usage() const;

    /// Whether the flag was given on the command line (rather than left at its default).
    bool IsSet(std::string_view name) const { return actual_.contains(name); }

    /// The arguments left after the flags.
    const std::vector<std::string>& Args() const { return rest_; }

private:
    struct Flag {
        std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*, std::vector<std::string>*>
            target;
        std::string usage;
        std::string defaultText;  // as printed in the usage; empty for the zero value
    };

    void define(std::string name, Flag flag);
    ParseResult parseOne(std::span<const std::string> args, std::size_t& next, bool& done);

    std::string program_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::set<std::string, std::less<>> actual_;
    std::vector<std::string> rest_;
};

/// Parses a boolean value the way the flag set does; nothing for an unknown spelling.
bool parseBoolValue(std::string_view s, bool& out);

/// The command line of a small tool: parses `argv` after the program name and returns the
/// exit status when the command line ends the program: 0 after "-h" (the usage on standard
/// output), 2 after a malformed command line or a positional argument (through `UsageError`).
/// `about`, when not empty, follows the usage: what the tool prints.
std::optional<int> ParseCommandLine(FlagSet& flags, int argc, const char* const* argv,
                                    std::string_view about = {});

/// Writes `message`, the usage and `about` to standard error and returns 2, the exit status
/// of a malformed command line.
int UsageError(const FlagSet& flags, std::string_view message, std::string_view about = {});

}  // namespace vantu::flags
