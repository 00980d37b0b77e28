/*
 * Collects written lines under a mutex and parses them again on request. Both events overloads
 * work on copies, so neither parsing nor filtering holds the lock or changes what is stored.
 */
#include "diag/memory_sink.hpp"

#include <boost/json/parse.hpp>

#include <stdexcept>

namespace vantu::diag {

void MemorySink::write(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<boost::json::object> MemorySink::events() const {
    std::vector<boost::json::object> out;
    // lines() takes the lock itself, and mu_ is not recursive, so this method must not hold it.
    for (const auto& line : lines()) {
        auto value = boost::json::parse(line);
        if (!value.is_object()) {
            throw std::runtime_error("diag: log line is not a JSON object: " + line);
        }
        out.push_back(std::move(value.as_object()));
    }
    return out;
}

std::vector<boost::json::object> MemorySink::events(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (auto& event : events()) {
        const auto* m = event.if_contains("msg");
        // Events without a "msg", or with one that is not a string, are skipped.
        if (m != nullptr && m->is_string() && m->get_string() == msg) {
            out.push_back(std::move(event));
        }
    }
    return out;
}

void MemorySink::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

Clock FixedClock(std::chrono::system_clock::time_point t) {
    return [t] { return t; };
}

}  // namespace vantu::diag
