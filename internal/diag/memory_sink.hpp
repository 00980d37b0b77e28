#pragma once

#include "diag/log.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::diag {

/// A sink that keeps every line in memory, for tests that assert on emitted events.
///
/// Thread safety: all members may be called from any thread.
class MemorySink final : public Sink {
public:
    void write(std::string_view line) override;

    /// Every write so far, one entry per call, newline included.
    std::vector<std::string> lines() const;

    /// Every line parsed as a JSON object, in order. A line that is not a JSON object
    /// throws, which fails the test that asked.
    std::vector<boost::json::object> events() const;

    /// The events whose "msg" is `msg`, in order.
    std::vector<boost::json::object> events(std::string_view msg) const;

    /// Forgets every line written so far.
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

/// A clock that always reads `t`, for lines with predictable "time" members.
Clock FixedClock(std::chrono::system_clock::time_point t);

}  // namespace vantu::diag
