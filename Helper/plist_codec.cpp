#include "plist_codec.hpp"

#include "bplist_reader.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace tobiri {
namespace {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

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
    auto value = readBinaryPlist(bytes);
    if (!value) {
        return fail(std::string(plistReadCorruptText));
    }
    return std::move(*value);
}

}  // namespace tobiri
