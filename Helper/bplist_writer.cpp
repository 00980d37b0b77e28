/*
 * Turns a Value tree into binary property-list bytes and converts text between UTF-8 and UTF-16.
 * Writing takes two passes: flatten first numbers the objects and encodes them into a list, then
 * run lays that list out, since the width of a reference depends on the final object count. The
 * offset table and the trailer follow the objects. The reader uses appendUTF8 from here, and the
 * depth limit comes from the reader's header, so the two sides must change together.
 */
#include "bplist_writer.hpp"

#include "bplist_reader.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tobiri {

// U+20AC becomes E2 82 AC. The code point is not checked here; the reader refuses lone surrogates
// beforehand, and its pair arithmetic ends at 0x10FFFF.
void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Appends as it goes, so after a false result out may already hold the units of the text before
// the bad byte.
bool utf8ToUtf16(std::string_view text, std::u16string& out) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        std::uint32_t cp = 0;
        std::size_t n = 0;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (text.size() - i < n) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<std::uint8_t>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by sequence length: C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach, and is refused.
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        if (cp >= 0x10000) {
            // For 0x1F600 the remainder is 0xF600, whose upper ten bits 0x3D and lower ten bits
            // 0x200 give D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return true;
}

namespace {

void putBig(Bytes& out, std::uint64_t v, unsigned size) {
    // Writes the highest byte first. The test runs before the decrement takes effect in the body,
    // so the unsigned counter ends cleanly after byte 0.
    for (unsigned i = size; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Returns only powers of two, which lets callers store the width as its exponent through
// countr_zero: 255 fits one byte, 256 takes two.
unsigned sizeFor(std::uint64_t v) {
    if (v < (1u << 8)) {
        return 1;
    }
    if (v < (1u << 16)) {
        return 2;
    }
    if (v < (std::uint64_t{1} << 32)) {
        return 4;
    }
    return 8;
}

// A marker with a length: in the low nibble below 15, else 0xF and an integer object.
void putSize(Bytes& out, std::uint8_t token, std::uint64_t n) {
    // For strings, 14 characters give the marker 5E, 15 give 5F 10 0F, and 300 give 5F 11 01 2C.
    if (n < 15) {
        out.push_back(static_cast<std::uint8_t>(token | n));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(token | 0x0F));
    const unsigned size = sizeFor(n);
    out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
    putBig(out, n, size);
}

// Good for one tree: the root must become object 0, which holds only while objects_ starts out
// empty.
class Writer {
public:
    std::optional<Bytes> run(const Value& root) {
        // Tests whether there is a result, not its value; the root's index is 0 and still counts
        // as success.
        if (!flatten(root, 0)) {
            return std::nullopt;
        }
        const std::uint64_t count = objects_.size();
        // Sized by the count, not by the highest index, so 256 objects already take two-byte
        // references although the last index is 255.
        const unsigned refSize = sizeFor(count);
        Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out.insert(out.end(), object.head.begin(), object.head.end());
            for (const auto ref : object.refs) {
                putBig(out, ref, refSize);
            }
        }
        const std::uint64_t table = out.size();
        // Offsets only grow, so the last one is the largest. The list cannot be empty, because a
        // successful flatten adds at least one object.
        const unsigned offsetSize = sizeFor(offsets.back());
        for (const auto offset : offsets) {
            putBig(out, offset, offsetSize);
        }
        // The trailer must come to exactly 32 bytes: six zeros, two widths and three eight-byte
        // numbers. The middle number is the top object, which is 0.
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        putBig(out, count, 8);
        putBig(out, 0, 8);
        putBig(out, table, 8);
        return out;
    }

private:
    struct Object {
        Bytes head;  // the whole object for scalars; marker and length for containers
        std::vector<std::uint64_t> refs;
    };

    // Scalars are stored once per distinct encoding, which is exactly "same type and same
    // value"; containers are never shared.
    std::optional<std::uint64_t> scalar(Bytes encoded, bool shared = true) {
        if (shared) {
            const std::string key(encoded.begin(), encoded.end());
            if (auto it = index_.find(key); it != index_.end()) {
                return it->second;
            }
            // Must run before the push_back below, while the size still equals the index the new
            // object will get.
            index_.emplace(key, objects_.size());
        }
        objects_.push_back(Object{std::move(encoded), {}});
        return objects_.size() - 1;
    }

    static std::optional<Bytes> encodeString(const std::string& s) {
        Bytes out;
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and pass as ASCII.
        const bool ascii = std::all_of(s.begin(), s.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            putSize(out, 0x50, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return out;
        }
        std::u16string units;
        if (!utf8ToUtf16(s, units)) {
            return std::nullopt;
        }
        // The length is in UTF-16 units, as the reader expects; a lone U+00E9 is written as 61 00
        // E9.
        putSize(out, 0x60, units.size());
        for (const char16_t u : units) {
            putBig(out, u, 2);
        }
        return out;
    }

    static Bytes encodeInteger(std::int64_t i) {
        Bytes out;
        // Negative numbers need all eight bytes, because the reader takes narrower integers as
        // unsigned. So 200 is written as 10 C8, and -1 as 13 with eight FF bytes.
        if (i < 0) {
            out.push_back(0x13);
            putBig(out, static_cast<std::uint64_t>(i), 8);
            return out;
        }
        const auto v = static_cast<std::uint64_t>(i);
        const unsigned size = sizeFor(v);
        out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
        putBig(out, v, size);
        return out;
    }

    // Returns the object's index, or none for text that is not UTF-8 or nesting too deep. A
    // failure leaves objects_ half filled, and run then gives up without using it.
    std::optional<std::uint64_t> flatten(const Value& value, int depth) {
        if (depth > plistMaxDepth) {
            return std::nullopt;
        }
        if (const auto* array = value.get<Array>()) {
            const std::uint64_t self = objects_.size();
            // The slot is taken before the children are visited, which puts a container ahead of
            // its contents. Recursion can reallocate objects_, so the slot is reached by index and
            // the references are gathered in a local vector.
            objects_.emplace_back();
            putSize(objects_[self].head, 0xA0, array->size());
            std::vector<std::uint64_t> refs;
            refs.reserve(array->size());
            for (const auto& item : *array) {
                auto ref = flatten(item, depth + 1);
                if (!ref) {
                    return std::nullopt;
                }
                refs.push_back(*ref);
            }
            objects_[self].refs = std::move(refs);
            return self;
        }
        if (const auto* dict = value.get<Dictionary>()) {
            const std::uint64_t self = objects_.size();
            objects_.emplace_back();
            putSize(objects_[self].head, 0xD0, dict->size());
            std::vector<std::uint64_t> refs;
            refs.reserve(dict->size() * 2);
            for (const auto& [key, item] : *dict) {
                auto encoded = encodeString(key);
                // Keys go through the same table as other scalars, so a key and an equal string
                // value share one object.
                auto ref = encoded ? scalar(std::move(*encoded)) : std::nullopt;
                if (!ref) {
                    return std::nullopt;
                }
                refs.push_back(*ref);
            }
            // A second pass over the unchanged dictionary keeps its order, so value i lines up
            // with key i in the halves the reader splits.
            for (const auto& [key, item] : *dict) {
                auto ref = flatten(item, depth + 1);
                if (!ref) {
                    return std::nullopt;
                }
                refs.push_back(*ref);
            }
            objects_[self].refs = std::move(refs);
            return self;
        }
        Bytes out;
        if (const auto* b = value.get<bool>()) {
            out.push_back(*b ? 0x09 : 0x08);
        } else if (const auto* i = value.get<std::int64_t>()) {
            out = encodeInteger(*i);
        } else if (const auto* u = value.get<std::uint64_t>()) {
            // The sixteen-byte form keeps the value unsigned when read back; eight bytes would
            // come back as a signed integer.
            out.push_back(0x14);
            putBig(out, 0, 8);
            putBig(out, *u, 8);
        } else if (const auto* d = value.get<double>()) {
            out.push_back(0x23);
            // The raw bits are kept, so 0.0 and -0.0 have different encodings and remain separate
            // objects.
            putBig(out, std::bit_cast<std::uint64_t>(*d), 8);
        } else if (const auto* date = value.get<Date>()) {
            out.push_back(0x33);
            putBig(out, std::bit_cast<std::uint64_t>(date->seconds), 8);
        } else if (const auto* data = value.get<Bytes>()) {
            putSize(out, 0x40, data->size());
            out.insert(out.end(), data->begin(), data->end());
        } else if (const auto* s = value.get<std::string>()) {
            auto encoded = encodeString(*s);
            if (!encoded) {
                return std::nullopt;
            }
            out = std::move(*encoded);
        } else if (const auto* uid = value.get<Uid>()) {
            const unsigned size = sizeFor(uid->value);
            // The nibble holds the size less one, so 300 becomes 81 01 2C. Passing false below
            // gives each Uid its own object, even when values are equal.
            out.push_back(static_cast<std::uint8_t>(0x80 | (size - 1)));
            putBig(out, uid->value, size);
            return scalar(std::move(out), false);
        }
        return scalar(std::move(out));
    }

    // The position in this list is the number by which other objects refer to an entry.
    std::vector<Object> objects_;
    // Maps a scalar's full encoding, marker included, to its index in objects_.
    std::unordered_map<std::string, std::uint64_t> index_;
};

}  // namespace

std::optional<Bytes> writeBinaryPlist(const Value& value) {
    return Writer().run(value);
}

}  // namespace tobiri
