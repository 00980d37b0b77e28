#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tobiri {

struct Value;

/// Property-list dictionary with text keys.
using Dictionary = std::map<std::string, Value>;
/// Property-list array.
using Array = std::vector<Value>;
/// Property-list data.
using Bytes = std::vector<std::uint8_t>;

/// Property-list date: seconds since 2001-01-01 00:00:00 UTC, kept as the stored double so
/// that any date (any range, any fraction of a second) comes back exactly as it was read.
struct Date {
    double seconds = 0;
    /// Same stored bits.
    friend bool operator==(const Date& a, const Date& b) {
        return std::bit_cast<std::uint64_t>(a.seconds) == std::bit_cast<std::uint64_t>(b.seconds);
    }
};

/// Keyed-archive object reference; kept so that any stored value survives a round trip.
struct Uid {
    std::uint64_t value = 0;
    friend bool operator==(const Uid&, const Uid&) = default;
};

/// One property-list value. Integers are signed 64-bit numbers; the unsigned values from 2^63 to
/// 2^64 - 1, which the format also carries, are held as `std::uint64_t` (and only those).
/// Strings are UTF-8 and may hold zero bytes.
struct Value {
    using Storage = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                                 Date, Uid, Array, Dictionary>;
    Storage storage;

    Value() : storage(std::int64_t{0}) {}
    Value(bool b) : storage(b) {}
    Value(int i) : storage(std::int64_t{i}) {}
    Value(std::int64_t i) : storage(i) {}
    Value(std::uint64_t u) {
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            storage = u;
        } else {
            storage = static_cast<std::int64_t>(u);
        }
    }
    Value(double d) : storage(d) {}
    Value(const char* s) : storage(std::string(s)) {}
    Value(std::string s) : storage(std::move(s)) {}
    Value(Bytes b) : storage(std::move(b)) {}
    Value(Date d) : storage(d) {}
    Value(Uid u) : storage(u) {}
    Value(Array a) : storage(std::move(a)) {}
    Value(Dictionary d) : storage(std::move(d)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(storage);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&storage);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&storage);
    }

    /// Structural equality: same type and same content.
    friend bool operator==(const Value&, const Value&) = default;
};

/// Whether the value is a number (integer, real or Boolean, as the platform's number type).
bool isNumber(const Value& v);

/// The numeric value of a number; 0 for anything else.
double numberValue(const Value& v);

/// Equality as the platform compares stored objects: numbers by numeric value, texts by
/// content, containers element by element; a number never equals a text. A null pointer
/// stands for an absent value, and two absent values are equal.
bool platformEqual(const Value* a, const Value* b);

/// The entry of `d` under `key`, or null when absent.
const Value* find(const Dictionary& d, const std::string& key);

}  // namespace tobiri
