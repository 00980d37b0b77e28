#include "plist_codec.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace tobiri {
namespace {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Deeper nesting than any stored configuration; stops a hostile file from exhausting the stack.
constexpr int maxDepth = 256;

plist_t toNode(const Value& value) {
    struct Visitor {
        plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
        plist_t operator()(std::int64_t i) const {
            return plist_new_uint(static_cast<std::uint64_t>(i));
        }
        plist_t operator()(double d) const { return plist_new_real(d); }
        plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
        plist_t operator()(const Bytes& b) const {
            return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
        }
        plist_t operator()(const Date& d) const {
            return plist_new_date(d.seconds, d.microseconds);
        }
        plist_t operator()(const Uid& u) const { return plist_new_uid(u.value); }
        plist_t operator()(const Array& a) const {
            plist_t node = plist_new_array();
            for (const auto& item : a) {
                plist_array_append_item(node, toNode(item));
            }
            return node;
        }
        plist_t operator()(const Dictionary& d) const {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : d) {
                plist_dict_set_item(node, key.c_str(), toNode(item));
            }
            return node;
        }
    };
    return std::visit(Visitor{}, value.storage);
}

bool fromNode(plist_t node, int depth, Value& out) {
    if (node == nullptr || depth > maxDepth) {
        return false;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            out = Value(b != 0);
            return true;
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // The library keeps every integer as 64 bits; negative numbers come back as
            // their two's complement.
            out = Value(static_cast<std::int64_t>(u));
            return true;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            out = Value(d);
            return true;
        }
        case PLIST_STRING: {
            std::uint64_t len = 0;
            const char* s = plist_get_string_ptr(node, &len);
            out = Value(s == nullptr ? std::string() : std::string(s, len));
            return true;
        }
        case PLIST_DATA: {
            std::uint64_t len = 0;
            const char* p = plist_get_data_ptr(node, &len);
            out = Value(p == nullptr ? Bytes() : Bytes(p, p + len));
            return true;
        }
        case PLIST_DATE: {
            Date d;
            plist_get_date_val(node, &d.seconds, &d.microseconds);
            out = Value(d);
            return true;
        }
        case PLIST_UID: {
            Uid u;
            plist_get_uid_val(node, &u.value);
            out = Value(u);
            return true;
        }
        case PLIST_ARRAY: {
            Array arr;
            const std::uint32_t n = plist_array_get_size(node);
            arr.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                Value item;
                if (!fromNode(plist_array_get_item(node, i), depth + 1, item)) {
                    return false;
                }
                arr.push_back(std::move(item));
            }
            out = Value(std::move(arr));
            return true;
        }
        case PLIST_DICT: {
            Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (it == nullptr) {
                return false;
            }
            bool ok = true;
            while (ok) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                Value v;
                ok = key != nullptr && fromNode(item, depth + 1, v);
                if (ok) {
                    dict.insert_or_assign(std::string(key), std::move(v));
                }
                std::free(key);
            }
            std::free(it);
            if (ok) {
                out = Value(std::move(dict));
            }
            return ok;
        }
        default:
            return false;
    }
}

}  // namespace

Result<Bytes> encodeBinaryPlist(const Value& value) {
    PlistPtr root(toNode(value));
    char* out = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &out, &len);
    if (out == nullptr || len == 0) {
        std::free(out);
        return fail("The data couldn't be written because it isn't in the correct format.");
    }
    Bytes bytes(out, out + len);
    plist_to_bin_free(out);
    return bytes;
}

Result<Value> decodePlist(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(std::string(plistReadCorruptText));
    }
    plist_t node = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), &node);
    PlistPtr root(node);
    Value value;
    if (!fromNode(node, 0, value)) {
        return fail(std::string(plistReadCorruptText));
    }
    return value;
}

}  // namespace tobiri
