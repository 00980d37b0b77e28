/*
 * Keeps network preferences entirely in memory for tests. Each session edits its own copy of the
 * committed network, and commitChanges copies it back, so a session that fails or is dropped
 * before the commit leaves the stored network as it was. The lock flag, last error and fault plan
 * live in the store, which its sessions share and which must outlive them.
 */
#include "fake_platform.hpp"

namespace tobiri::testing {
namespace {

class FakeSession final : public PreferencesSession {
public:
    explicit FakeSession(FakePreferencesStore& store) : store_(store), net_(store.committed) {}
    ~FakeSession() override {
        // Also runs when an injected Crash unwinds the stack, so the next session can take the
        // lock.
        if (holds_) {
            unlock();
        }
    }

    bool lock(bool) override {
        // Does not wait whatever the argument says, and a second lock() by the holder fails too.
        if (store_.failLock || store_.locked) {
            store_.error = SCStatus::kSCStatusPrefsBusy;
            return false;
        }
        store_.locked = holds_ = true;
        ++store_.lockCount;
        return true;
    }
    bool unlock() override {
        if (!holds_) {
            return false;
        }
        store_.locked = holds_ = false;
        return true;
    }
    void synchronize() override { net_ = store_.committed; }

    std::optional<std::string> currentSet() override { return net_.currentSet; }
    std::optional<std::vector<std::string>> setServices(const std::string&) override {
        if (!net_.servicesReadable) {
            return std::nullopt;
        }
        std::vector<std::string> ids;
        for (const auto& id : net_.order) {
            // An id in the order without a stored service is left out: order A, B with only B
            // stored gives B.
            if (net_.services.count(id) != 0) {
                ids.push_back(id);
            }
        }
        return ids;
    }
    bool serviceExists(const std::string& id) override { return net_.services.count(id) != 0; }
    bool serviceEnabled(const std::string& id) override {
        auto* s = find(id);
        return s != nullptr && s->enabled;
    }
    std::optional<std::string> serviceName(const std::string& id) override {
        auto* s = find(id);
        if (s == nullptr || s->name.empty()) {
            return std::nullopt;
        }
        return s->name;
    }
    bool hasProxies(const std::string& id) override {
        auto* s = find(id);
        return s != nullptr && s->hasProxies;
    }
    bool proxiesEnabled(const std::string& id) override {
        auto* s = find(id);
        return s != nullptr && s->hasProxies && s->proxiesEnabled;
    }
    std::optional<Value> proxiesConfiguration(const std::string& id) override {
        auto* s = find(id);
        if (s == nullptr || !s->hasProxies) {
            return std::nullopt;
        }
        return s->proxies;
    }
    bool setProxiesConfiguration(const std::string& id, const Dictionary& config) override {
        auto* s = find(id);
        // An unknown service fails before hit(), so it does not use up a step of the fault plan.
        if (s == nullptr || store_.hit(Step::SetConfiguration)) {
            store_.error = SCStatus::kSCStatusFailed;
            return false;
        }
        s->proxies = Value(config);
        return true;
    }
    bool commitChanges() override {
        if (!holds_ || store_.hit(Step::Commit)) {
            store_.error = SCStatus::kSCStatusFailed;
            return false;
        }
        // Replaces the whole network, including what others committed since this copy was made;
        // synchronize() under the lock rules that out.
        store_.committed = net_;
        return true;
    }
    bool applyChanges() override {
        // A failure here leaves the commit in place, as applying has no state of its own.
        if (store_.hit(Step::Apply)) {
            store_.error = SCStatus::kSCStatusFailed;
            return false;
        }
        return true;
    }

private:
    // The pointer leads into net_ and must not be kept across synchronize(), which replaces the
    // copy.
    FakeService* find(const std::string& id) {
        auto it = net_.services.find(id);
        return it == net_.services.end() ? nullptr : &it->second;
    }

    FakePreferencesStore& store_;
    FakeNetwork net_;
    bool holds_ = false;
};

}  // namespace

std::unique_ptr<PreferencesSession> FakePreferencesStore::create(std::string_view) {
    if (failCreate) {
        error = SCStatus::kSCStatusFailed;
        return nullptr;
    }
    return std::make_unique<FakeSession>(*this);
}

}  // namespace tobiri::testing
