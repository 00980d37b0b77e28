/*
 * Reads bounded input, parses one JSON value from it, decodes scalars and writes values back as
 * indented text. Input goes through readLimited, which may return one byte more than the limit,
 * and parseLimited, which refuses that surplus before parsing. The decodeValue overloads here are
 * the leaves that the list, map and record templates reach for each element. They report failure
 * through the returned code and leave the target untouched when they fail.
 */
#include "desktopsupport/json_io.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include <cerrno>
#include <limits>
#include <unistd.h>

namespace vantu::desktopsupport {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void indent(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Recursive; depth is the level of the value itself, so its members are indented one level deeper
// and its closing bracket returns to its own level. For {"a":[1]} the key gets two spaces, the 1
// gets four, the ] two and the } none.
void writeValue(std::string& out, const json::value& v, int depth) {
    if (v.is_object()) {
        const auto& o = v.get_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& member : o) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            indent(out, depth + 1);
            // Serializing the key as a JSON string adds the quotes and escapes characters that may
            // not stand raw.
            out += json::serialize(json::string_view(member.key()));
            out += ": ";
            writeValue(out, member.value(), depth + 1);
        }
        indent(out, depth);
        out.push_back('}');
        return;
    }
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : a) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            indent(out, depth + 1);
            writeValue(out, item, depth + 1);
        }
        indent(out, depth);
        out.push_back(']');
        return;
    }
    out += json::serialize(v);
}

}  // namespace

result<std::string> readLimited(int fd, std::size_t limit) {
    std::string data;
    // The extra byte tells a full input from an oversized one: with a limit of 8, a result of 9
    // bytes is what parseLimited rejects.
    const std::size_t want = limit + 1;
    data.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, data.data() + got, want - got);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is tried again rather than
            // reported.
            if (errno == EINTR) {
                continue;
            }
            return error_code(errno, boost::system::system_category());
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

result<json::value> parseLimited(std::string_view bytes, std::size_t limit, Strictness mode) {
    if (bytes.size() > limit) {
        return Error::ErrPayloadTooLarge;
    }
    json::stream_parser parser;
    error_code ec;
    // Parsing stops where the value ends, and used marks where the unparsed rest begins.
    const std::size_t used = parser.write_some(bytes.data(), bytes.size(), ec);
    // A bare number such as 12 could still go on, so only finish settles it. Empty or truncated
    // input gets its error here.
    if (!ec && !parser.done()) {
        parser.finish(ec);
    }
    if (ec) {
        return ec;
    }
    if (mode == Strictness::strict) {
        for (const char c : bytes.substr(used)) {
            if (!isSpace(c)) {
                return Error::ErrUnexpectedData;
            }
        }
    }
    return parser.release();
}

error_code decodeValue(const json::value& v, std::string& out, Strictness /*mode*/) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_string()) {
        return Error::errJSONType;
    }
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
}

error_code decodeValue(const json::value& v, std::int64_t& out, Strictness /*mode*/) {
    if (v.is_null()) {
        return {};
    }
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    // Compared as unsigned before the cast, so 9223372036854775807 is accepted while one more is
    // refused instead of turning negative.
    if (v.is_uint64() &&
        v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v.get_uint64());
        return {};
    }
    // Fractions, exponents and numbers too large for the field are refused.
    return Error::errJSONType;
}

error_code decodeValue(const json::value& v, bool& out, Strictness /*mode*/) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_bool()) {
        return Error::errJSONType;
    }
    out = v.get_bool();
    return {};
}

// Folds only A to Z, without regard to locale, so "IP" equals "ip" while bytes outside ASCII must
// be identical.
bool equalFold(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string writeIndented(const json::value& v) {
    std::string out;
    writeValue(out, v, 0);
    out.push_back('\n');
    return out;
}

}  // namespace vantu::desktopsupport
