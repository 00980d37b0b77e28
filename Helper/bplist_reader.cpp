// Our own reader of the binary property-list format: the journal and the preferences file
// decide what root writes into the network settings, so their reader must survive anything.
#include "bplist_reader.hpp"

#include "bplist_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace tobiri {
namespace {

// The writer tests nesting against the same plistMaxDepth, also counting its root as depth 0, so
// both sides agree on how deep a tree may go.
constexpr int maxDepth = plistMaxDepth;
constexpr std::uint64_t maxObjects = plistMaxObjects;
// Every decoded object costs this much of the budget on top of its bytes, so that shared
// references cannot expand a small file into a huge tree.
constexpr std::uint64_t objectCost = 64;

// Decodes one file per instance: run checks the trailer, then parse and parseAt call each other
// down the object tree. Nothing resets the counters, so a second run would start with part of the
// budget already spent.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::optional<Value> run() {
        const std::size_t n = data_.size();
        if (n < 8 + 32 || std::memcmp(data_.data(), "bplist00", 8) != 0) {
            return std::nullopt;
        }
        // The last 32 bytes are the trailer: six bytes that are not looked at, the two field
        // widths, then object count, top object index and table offset at eight bytes each.
        const std::uint64_t trailer = n - 32;
        offsetSize_ = data_[trailer + 6];
        refSize_ = data_[trailer + 7];
        std::uint64_t top = 0;
        if (!uint(trailer + 8, 8, count_) || !uint(trailer + 16, 8, top) ||
            !uint(trailer + 24, 8, table_)) {
            return std::nullopt;
        }
        // Later reads rely on these checks. Limiting count_ to the file size bounds the allocation
        // of active_, and dividing the table space instead of multiplying count_ avoids overflow:
        // 20 bytes of two-byte offsets pass a count of 10 and refuse 11.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 ||
            count_ > n || top >= count_ || table_ < 8 || table_ > trailer ||
            (trailer - table_) / offsetSize_ < count_) {
            return std::nullopt;
        }
        active_.assign(count_, false);
        Value out;
        if (!parse(top, 0, out)) {
            return std::nullopt;
        }
        return out;
    }

private:
    // Reads a big-endian number, so 01 2C gives 300. Comparing pos with the size before
    // subtracting keeps the bounds test from wrapping when pos is huge.
    bool uint(std::uint64_t pos, unsigned size, std::uint64_t& out) const {
        if (size == 0 || size > 8 || pos > data_.size() || data_.size() - pos < size) {
            return false;
        }
        out = 0;
        for (unsigned i = 0; i < size; ++i) {
            out = (out << 8) | data_[pos + i];
        }
        return true;
    }

    // Stricter than the test in uint: an object must end before the offset table, not merely
    // before the end of the file. The subtraction is guarded by the first comparison.
    bool has(std::uint64_t pos, std::uint64_t size) const {
        return pos <= table_ && table_ - pos >= size;
    }

    // Object lengths below 15 sit in the marker; larger ones follow as an integer object.
    bool length(std::uint64_t& pos, std::uint8_t marker, std::uint64_t& len) const {
        // On success pos stands at the first payload byte. Marker 5F followed by 10 14 gives a
        // length of 20 and moves pos by two; a marker such as 53 gives 3 and leaves pos alone.
        len = marker & 0x0F;
        if (len != 0x0F) {
            return true;
        }
        if (!has(pos, 1) || (data_[pos] & 0xF0) != 0x10 || (data_[pos] & 0x0F) > 3) {
            return false;
        }
        const unsigned size = 1u << (data_[pos] & 0x0F);
        if (!has(pos + 1, size) || !uint(pos + 1, size, len)) {
            return false;
        }
        pos += 1 + size;
        return true;
    }

    bool refs(std::uint64_t pos, std::uint64_t n, std::vector<std::uint64_t>& out) const {
        // Capping n at the file size first keeps n * refSize_ from overflowing and bounds the
        // resize below.
        if (n > data_.size() || !has(pos, n * refSize_)) {
            return false;
        }
        out.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!uint(pos + i * refSize_, refSize_, out[i])) {
                return false;
            }
        }
        return true;
    }

    // Charges `bytes` of decoded payload to the budget; false once it is spent.
    bool charge(std::uint64_t bytes) {
        // spent_ never exceeds the limit, so this subtraction cannot wrap, whereas adding bytes to
        // spent_ first could.
        if (bytes > plistMaxDecodedBytes - spent_) {
            return false;
        }
        spent_ += bytes;
        return true;
    }

    bool parse(std::uint64_t index, int depth, Value& out) {
        // The index test must come first because active_ has just count_ entries. An object still
        // marked active is its own ancestor, which means a reference cycle.
        if (index >= count_ || depth > maxDepth || active_[index] || ++decoded_ > maxObjects ||
            !charge(objectCost)) {
            return false;
        }
        std::uint64_t offset = 0;
        // Offsets below 8 would point into the file signature, and those from table_ on into the
        // table itself. This test also lets parseAt read its marker byte unchecked.
        if (!uint(table_ + index * offsetSize_, offsetSize_, offset) || offset < 8 ||
            offset >= table_) {
            return false;
        }
        active_[index] = true;
        const bool ok = parseAt(offset, depth, out);
        // Clearing the mark lets siblings refer to the same object; it is then decoded and charged
        // again for each reference.
        active_[index] = false;
        return ok;
    }

    // Expects pos to be inside the object area, as parse ensures. The high nibble of the marker
    // picks the type, and the low one holds a size or a length.
    bool parseAt(std::uint64_t pos, int depth, Value& out) {
        const std::uint8_t marker = data_[pos++];
        const std::uint8_t low = marker & 0x0F;
        switch (marker >> 4) {
            case 0x0:
                if (marker == 0x08 || marker == 0x09) {
                    out = Value(marker == 0x09);
                    return true;
                }
                return false;
            case 0x1: {
                if (low > 4) {
                    return false;
                }
                const unsigned size = 1u << low;
                std::uint64_t v = 0;
                if (size == 16) {
                    // Sixteen bytes carry the unsigned values from 2^63 up (upper half zero),
                    // or a sign-extended negative 64-bit value; nothing wider is a value here.
                    std::uint64_t high = 0;
                    if (!has(pos, 16) || !uint(pos, 8, high) || !uint(pos + 8, 8, v)) {
                        return false;
                    }
                    // The result stays unsigned however small v is, so the writer puts it back in
                    // the sixteen-byte form.
                    if (high == 0) {
                        out = Value(v);
                        return true;
                    }
                    if (high == ~std::uint64_t{0} && (v >> 63) != 0) {
                        out = Value(static_cast<std::int64_t>(v));
                        return true;
                    }
                    return false;
                }
                // Narrow values arrive zero-extended, so the cast below cannot turn them negative:
                // 10 FF reads as 255, while 13 and eight FF bytes read as -1.
                if (!has(pos, size) || !uint(pos, size, v)) {
                    return false;
                }
                // One, two and four bytes are unsigned; eight bytes are two's complement.
                out = Value(static_cast<std::int64_t>(v));
                return true;
            }
            case 0x2: {
                std::uint64_t bits = 0;
                if (low == 2 && has(pos, 4) && uint(pos, 4, bits)) {
                    // The float is widened to a double, so the writer stores it again in eight
                    // bytes.
                    out = Value(static_cast<double>(
                        std::bit_cast<float>(static_cast<std::uint32_t>(bits))));
                    return true;
                }
                if (low == 3 && has(pos, 8) && uint(pos, 8, bits)) {
                    out = Value(std::bit_cast<double>(bits));
                    return true;
                }
                return false;
            }
            case 0x3: {
                std::uint64_t bits = 0;
                if (marker != 0x33 || !has(pos, 8) || !uint(pos, 8, bits)) {
                    return false;
                }
                // Kept as stored: any range, any fraction of a second.
                out = Value(Date{std::bit_cast<double>(bits)});
                return true;
            }
            case 0x4:
            case 0x5: {
                std::uint64_t len = 0;
                // The order matters: length moves pos to the payload, has limits len to what the
                // file holds, and charge counts it before anything is copied.
                if (!length(pos, marker, len) || !has(pos, len) || !charge(len)) {
                    return false;
                }
                const auto* p = data_.data() + pos;
                if (marker >> 4 == 0x4) {
                    out = Value(Bytes(p, p + len));
                    return true;
                }
                // The one-byte string form is ASCII; anything else is a corrupt file.
                if (std::any_of(p, p + len, [](std::uint8_t c) { return c >= 0x80; })) {
                    return false;
                }
                out = Value(std::string(reinterpret_cast<const char*>(p), len));
                return true;
            }
            case 0x6: {
                std::uint64_t units = 0;
                // The length counts 16-bit units, not bytes. The cap on units keeps units * 2 from
                // wrapping, and three bytes per unit covers the worst case, since a surrogate pair
                // takes two units and yields four UTF-8 bytes.
                if (!length(pos, marker, units) || units > data_.size() || !has(pos, units * 2) ||
                    !charge(units * 3)) {
                    return false;
                }
                std::string text;
                for (std::uint64_t i = 0; i < units; ++i) {
                    std::uint32_t u = (data_[pos + 2 * i] << 8) | data_[pos + 2 * i + 1];
                    // A high surrogate in the last place fails the i + 1 test and is refused by
                    // the next branch, so no unit past the end is read.
                    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
                        const std::uint32_t lowUnit =
                            (data_[pos + 2 * i + 2] << 8) | data_[pos + 2 * i + 3];
                        if (lowUnit < 0xDC00 || lowUnit > 0xDFFF) {
                            return false;
                        }
                        // D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of
                        // i skips the low unit just used.
                        u = 0x10000 + ((u - 0xD800) << 10) + (lowUnit - 0xDC00);
                        ++i;
                    } else if (u >= 0xD800 && u <= 0xDFFF) {
                        return false;
                    }
                    appendUTF8(text, u);
                }
                out = Value(std::move(text));
                return true;
            }
            case 0x8: {
                std::uint64_t v = 0;
                // Here the nibble is the byte count less one, not a power of two as for integers.
                if (low > 7 || !has(pos, low + 1u) || !uint(pos, low + 1u, v)) {
                    return false;
                }
                out = Value(Uid{v});
                return true;
            }
            case 0xA: {
                std::uint64_t n = 0;
                std::vector<std::uint64_t> items;
                // The references are charged on top of what each element costs when parse decodes
                // it.
                if (!length(pos, marker, n) || !refs(pos, n, items) || !charge(n * 8)) {
                    return false;
                }
                Array arr;
                arr.reserve(items.size());
                for (const auto ref : items) {
                    Value v;
                    if (!parse(ref, depth + 1, v)) {
                        return false;
                    }
                    arr.push_back(std::move(v));
                }
                out = Value(std::move(arr));
                return true;
            }
            case 0xD: {
                std::uint64_t n = 0;
                std::vector<std::uint64_t> keys;
                std::vector<std::uint64_t> values;
                // All key references come first, then all value references, so entry i pairs
                // keys[i] with values[i]. The second offset is computed only after the first refs
                // call has shown that it lies within the object area.
                if (!length(pos, marker, n) || !refs(pos, n, keys) ||
                    !refs(pos + n * refSize_, n, values) || !charge(n * 16)) {
                    return false;
                }
                Dictionary dict;
                for (std::uint64_t i = 0; i < n; ++i) {
                    Value key;
                    Value v;
                    if (!parse(keys[i], depth + 1, key) || !key.is<std::string>() ||
                        !parse(values[i], depth + 1, v)) {
                        return false;
                    }
                    // When a key occurs twice, the later value replaces the earlier one.
                    dict.insert_or_assign(std::move(*key.get<std::string>()), std::move(v));
                }
                out = Value(std::move(dict));
                return true;
            }
            default:
                return false;
        }
    }

    // Not owned: the caller's bytes must stay alive until run returns.
    std::span<const std::uint8_t> data_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t count_ = 0;
    // Start of the offset table, and so also the end of the area objects may occupy.
    std::uint64_t table_ = 0;
    std::uint64_t decoded_ = 0;
    std::uint64_t spent_ = 0;
    // One flag per object, set while that object lies on the path from the top to the one being
    // decoded.
    std::vector<bool> active_;
};

}  // namespace

std::optional<Value> readBinaryPlist(std::span<const std::uint8_t> data) {
    return Reader(data).run();
}

}  // namespace tobiri
