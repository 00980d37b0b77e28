/*
 * Compares property-list values and reads numbers out of them. platformEqual settles absent values
 * first, then numbers, and descends into arrays and dictionaries by calling itself, while anything
 * left falls back to the strict equality of Value.
 */
#include "plist_value.hpp"

#include <cstddef>

namespace tobiri {

bool isNumber(const Value& v) {
    return v.is<bool>() || v.is<std::int64_t>() || v.is<std::uint64_t>() || v.is<double>();
}

double numberValue(const Value& v) {
    if (const auto* b = v.get<bool>()) {
        return *b ? 1.0 : 0.0;
    }
    if (const auto* i = v.get<std::int64_t>()) {
        return static_cast<double>(*i);
    }
    if (const auto* u = v.get<std::uint64_t>()) {
        return static_cast<double>(*u);
    }
    if (const auto* d = v.get<double>()) {
        return *d;
    }
    return 0.0;
}

namespace {

bool isInteger(const Value& v) {
    return v.is<std::int64_t>() || v.is<std::uint64_t>();
}

bool numbersEqual(const Value& a, const Value& b) {
    // Two integers compare exactly; double conversion would merge large neighbours. A value
    // held as unsigned is at least 2^63, so it never equals a signed one.
    if (isInteger(a) && isInteger(b)) {
        return a.storage == b.storage;
    }
    // Reached when a Boolean or a real takes part, so true equals 1 and 1.0. An integer beside a
    // real is rounded to double: 2^53 + 1 equals the real 2^53.
    return numberValue(a) == numberValue(b);
}

}  // namespace

bool platformEqual(const Value* a, const Value* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    // This has to precede the index test, which would call true and 1 different because they sit
    // in different variant alternatives.
    if (isNumber(*a) || isNumber(*b)) {
        return isNumber(*a) && isNumber(*b) && numbersEqual(*a, *b);
    }
    if (a->storage.index() != b->storage.index()) {
        return false;
    }
    if (const auto* arr = a->get<Array>()) {
        const auto& other = *b->get<Array>();
        if (arr->size() != other.size()) {
            return false;
        }
        for (std::size_t i = 0; i < arr->size(); ++i) {
            if (!platformEqual(&(*arr)[i], &other[i])) {
                return false;
            }
        }
        return true;
    }
    if (const auto* dict = a->get<Dictionary>()) {
        const auto& other = *b->get<Dictionary>();
        if (dict->size() != other.size()) {
            return false;
        }
        for (const auto& [key, value] : *dict) {
            // With equal sizes, finding each key of one side in the other proves the key sets
            // match. A missing key yields null, which never equals a present value.
            if (!platformEqual(&value, find(other, key))) {
                return false;
            }
        }
        return true;
    }
    return *a == *b;
}

// The pointer refers into the map itself and is valid only while that entry exists.
const Value* find(const Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

}  // namespace tobiri
