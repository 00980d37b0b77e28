#pragma once

#include "preferences_store.hpp"
#include "state_files.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tobiri::testing {

/// Thrown by a fake to stand for the process dying at that step.
struct Crash {};

/// The write steps of a switch-over or a restore, in the order they can occur.
enum class Step { SetConfiguration, JournalWrite, Commit, Apply, JournalRemove };

/// Counts write steps and fails (or crashes at) the one with index `failAt`.
struct FaultPlan {
    int failAt = -1;
    bool crash = false;
    int count = 0;
    std::vector<Step> trace;

    /// True when this step must fail; throws `Crash` in crash mode.
    bool hit(Step step) {
        trace.push_back(step);
        if (count++ == failAt) {
            if (crash) {
                throw Crash{};
            }
            return true;
        }
        return false;
    }
};

/// One service as the fake store holds it.
struct FakeService {
    std::string name;
    bool enabled = true;
    bool hasProxies = true;
    bool proxiesEnabled = true;
    Value proxies = Value(Dictionary{});
    friend bool operator==(const FakeService&, const FakeService&) = default;
};

/// The whole stored network configuration of the fake.
struct FakeNetwork {
    std::optional<std::string> currentSet = "set";
    bool servicesReadable = true;
    std::vector<std::string> order;
    std::map<std::string, FakeService> services;

    void add(const std::string& id, FakeService service) {
        order.push_back(id);
        services.insert_or_assign(id, std::move(service));
    }
    friend bool operator==(const FakeNetwork&, const FakeNetwork&) = default;
};

/// In-memory preferences with a committed state, per-session working copies and faults.
class FakePreferencesStore final : public PreferencesStore {
public:
    FakeNetwork committed;
    FaultPlan* plan = nullptr;
    bool failCreate = false;
    bool failLock = false;
    bool locked = false;
    int lockCount = 0;
    int error = 0;

    std::unique_ptr<PreferencesSession> create(std::string_view name) override;
    int lastError() const override { return error; }

    bool hit(Step step) { return plan != nullptr && plan->hit(step); }
};

/// Real files with faults injected into journal writes and deletions.
class FaultyFiles final : public StateFiles {
public:
    FaultPlan* plan = nullptr;

    Result<void> writeAtomically(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) override {
        if (plan != nullptr && plan->hit(Step::JournalWrite)) {
            return fail("The file couldn't be saved: injected");
        }
        return real_.writeAtomically(path, bytes);
    }
    Result<std::optional<Bytes>> read(const std::filesystem::path& path) override {
        return real_.read(path);
    }
    bool exists(const std::filesystem::path& path) override { return real_.exists(path); }
    Result<void> remove(const std::filesystem::path& path) override {
        if (plan != nullptr && plan->hit(Step::JournalRemove)) {
            return fail("The file couldn't be removed: injected");
        }
        return real_.remove(path);
    }
    void removeStaleTemporaries(const std::filesystem::path& path) override {
        real_.removeStaleTemporaries(path);
    }

private:
    PosixStateFiles real_;
};

}  // namespace tobiri::testing
