// Fakes for the session manager's tests: an applier that records what it was
// asked to do, a provider whose completions the test calls by hand, and an
// authorizer that decides as told.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavo/netext/authorization.hpp"
#include "zavo/netext/settings_applier.hpp"
#include "zavo/netext/tunnel_provider.hpp"

namespace zavo::netext::testing {

// Decides as told, and remembers who asked for what. `hold` keeps the
// answers back (a person who has not typed the password yet) until release().
class ScriptedAuthorizer : public TunnelAuthorizer {
public:
    void authorize(PeerProcess peer, AuthorizedAction action, Done done) override {
        std::lock_guard lock(mutex);
        asked.push_back({peer.uid, action});
        if (hold) {
            waiting.push_back(std::move(done));
            return;
        }
        done(allow);
    }
    void release() {
        std::vector<Done> answers;
        {
            std::lock_guard lock(mutex);
            answers.swap(waiting);
            hold = false;
        }
        for (auto& done : answers) done(allow);
    }
    std::mutex mutex;
    bool allow = true;
    bool hold = false;
    std::vector<std::pair<uid_t, AuthorizedAction>> asked;
    std::vector<Done> waiting;
};

struct ApplierLog {
    std::vector<TunnelNetworkSettings> applied;
    int reverts = 0;
    int revertsKeepingGuard = 0;
    bool active = false;  // something applied and not reverted
    std::optional<std::string> failNext;
};

class FakeApplier : public TunnelSettingsApplier {
public:
    explicit FakeApplier(std::shared_ptr<ApplierLog> log) : log_(std::move(log)) {}
    std::optional<std::string> apply(const TunnelNetworkSettings& settings) override {
        if (log_->failNext) {
            auto failure = std::move(log_->failNext);
            log_->failNext.reset();
            return failure;
        }
        log_->applied.push_back(settings);
        log_->active = true;
        return std::nullopt;
    }
    void revert() override {
        ++log_->reverts;
        log_->active = false;
    }
    void revertKeepingGuard() override {
        ++log_->revertsKeepingGuard;
        log_->active = false;
    }
    int tunDescriptor() const override { return log_->active ? 42 : -1; }
    std::string interfaceName() const override { return log_->active ? "tun-fake" : ""; }

private:
    std::shared_ptr<ApplierLog> log_;
};

// What the test sees of the provider the manager created last.
struct ProviderProbe {
    TunnelProvider* provider = nullptr;
    TunnelProvider::StartCompletion start;
    TunnelProvider::StopCompletion stop;
    std::optional<StopReason> stopReason;
    std::vector<Bytes> messages;
    TunnelProvider::MessageCompletion message;
    std::optional<ProviderDictionary> options;
    bool destroyed = false;
    // Answer at once instead of keeping the completion.
    bool autoStart = false;
    bool autoStop = true;
};

class ScriptedProvider : public TunnelProvider {
public:
    explicit ScriptedProvider(std::shared_ptr<ProviderProbe> probe) : probe_(std::move(probe)) {
        probe_->provider = this;
        probe_->destroyed = false;
    }
    ~ScriptedProvider() override {
        probe_->destroyed = true;
        probe_->provider = nullptr;
    }
    void startTunnel(std::optional<ProviderDictionary> options, StartCompletion completion) override {
        probe_->options = std::move(options);
        if (probe_->autoStart) {
            completion(std::nullopt);
        } else {
            probe_->start = std::move(completion);
        }
    }
    void stopTunnel(StopReason reason, StopCompletion completion) override {
        probe_->stopReason = reason;
        if (probe_->autoStop) {
            completion();
        } else {
            probe_->stop = std::move(completion);
        }
    }
    void handleAppMessage(Bytes data, MessageCompletion completion) override {
        probe_->messages.push_back(std::move(data));
        probe_->message = std::move(completion);
    }

private:
    std::shared_ptr<ProviderProbe> probe_;
};

}  // namespace zavo::netext::testing
