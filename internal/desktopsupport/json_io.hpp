#pragma once

#include "desktopsupport/errors.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// JSON in and out of the support operations: requests from the desktop application are read
/// strictly, answers of the web service leniently, and answers to the application are written
/// indented.
namespace vantu::desktopsupport {

namespace json = boost::json;
using boost::system::result;

/// How a decoder treats what it does not expect.
enum class Strictness {
    /// Unknown members fail, and anything but white space after the value fails.
    strict,
    /// Unknown members are ignored, and nothing after the value is looked at.
    lenient,
};

/// Reads `fd` until its end, but at most `limit + 1` bytes, so that an oversized input is
/// noticed without reading all of it. Read errors come back as the system's codes.
result<std::string> readLimited(int fd, std::size_t limit);

/// Parses the one JSON value at the start of `bytes`. More than `limit` bytes fail with
/// "JSON payload too large" before anything is parsed; a strict parse also fails with
/// "unexpected JSON data" when anything but white space follows the value. Syntax errors come
/// back as the parser reports them.
result<json::value> parseLimited(std::string_view bytes, std::size_t limit, Strictness mode);

// Decoding a parsed value into a record. Member names match field names without regard to
// case; JSON null leaves a field as it is (and empties a list, a map or an optional record);
// a value of another type than the field's fails. Integers must be written without fraction
// or exponent and fit the field.
error_code decodeValue(const json::value& v, std::string& out, Strictness mode);
error_code decodeValue(const json::value& v, std::int64_t& out, Strictness mode);
error_code decodeValue(const json::value& v, bool& out, Strictness mode);

template <class T>
error_code decodeValue(const json::value& v, std::vector<T>& out, Strictness mode) {
    out.clear();
    if (v.is_null()) {
        return {};
    }
    if (!v.is_array()) {
        return Error::errJSONType;
    }
    out.resize(v.get_array().size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (auto ec = decodeValue(v.get_array()[i], out[i], mode)) {
            return ec;
        }
    }
    return {};
}

template <class T>
error_code decodeValue(const json::value& v, std::optional<T>& out, Strictness mode) {
    out.reset();
    if (v.is_null()) {
        return {};
    }
    return decodeValue(v, out.emplace(), mode);
}

template <class T>
error_code decodeValue(const json::value& v, std::map<std::string, T>& out, Strictness mode) {
    out.clear();
    if (v.is_null()) {
        return {};
    }
    if (!v.is_object()) {
        return Error::errJSONType;
    }
    for (const auto& member : v.get_object()) {
        T item{};
        if (auto ec = decodeValue(member.value(), item, mode)) {
            return ec;
        }
        out.insert_or_assign(std::string(member.key()), std::move(item));
    }
    return {};
}

/// One field of a record: its JSON name and where its value goes.
template <class R, class T>
struct Field {
    std::string_view name;
    T R::*member;
};

/// True when `a` and `b` are equal but for the case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b) noexcept;

/// Decodes a JSON object into the record `out` through its fields. A member that names no
/// field fails a strict decoding and is skipped by a lenient one.
template <class R, class... T>
error_code decodeRecord(const json::value& v, R& out, Strictness mode,
                        const Field<R, T>&... fields) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_object()) {
        return Error::errJSONType;
    }
    for (const auto& member : v.get_object()) {
        bool known = false;
        error_code ec;
        auto tryField = [&](const auto& field) {
            if (!known && equalFold(member.key(), field.name)) {
                known = true;
                ec = decodeValue(member.value(), out.*(field.member), mode);
            }
        };
        (tryField(fields), ...);
        if (ec) {
            return ec;
        }
        if (!known && mode == Strictness::strict) {
            return Error::errUnknownField;
        }
    }
    return {};
}

/// Reads a request of the desktop application: at most `limit` bytes holding exactly one
/// JSON value that fits the record `T`, with no unknown member.
template <class T>
error_code DecodeInput(std::string_view bytes, std::size_t limit, T& out) {
    auto v = parseLimited(bytes, limit, Strictness::strict);
    if (!v) {
        return v.error();
    }
    return decodeValue(*v, out, Strictness::strict);
}

/// Reads an answer of the web service: at most `limit` bytes whose first JSON value fits the
/// record `T`; unknown members and what follows the value are ignored.
template <class T>
error_code decodeLenient(std::string_view bytes, std::size_t limit, T& out) {
    auto v = parseLimited(bytes, limit, Strictness::lenient);
    if (!v) {
        return v.error();
    }
    return decodeValue(*v, out, Strictness::lenient);
}

/// `v` as JSON text indented by two spaces per level, objects' members in their order, and a
/// final line feed: the form in which answers go to the desktop application.
std::string writeIndented(const json::value& v);

}  // namespace vantu::desktopsupport
