// In-memory stand-ins for the service behind the VPN manager, shared by the
// app core's tests, the desktop app's tests and its picture gallery: a
// tunnel control whose provider messages can be held back, a vault whose
// stores can be held open, the earlier edition's store, and a harness that
// builds a manager over them on a ManualExecutor.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavo/app/main_executor.hpp"
#include "zavo/app/system_extension_controller.hpp"
#include "zavo/app/vpn_manager.hpp"
#include "zavo/netext/tunnel_control.hpp"

namespace zavo::app::testing {

inline const char* const kPrivateKey = "gJIRxFAAj4wOtTU5kCU6+Udc7XeXt7GzosLxU4JNKQc=";
inline const char* const kPublicKey = "kNo9eFpByFdSG6GPFCTkrIUz/lGAFlwZOitn7khORE4=";

// A profile the manager accepts.
inline std::string profileText(const std::string& endpoint = "vpn.example.net:51820") {
    return std::string("[Interface]\nPrivateKey = ") + kPrivateKey +
           "\nAddress = 10.8.0.2/32\nDNS = 192.0.2.53\nMTU = 1380\n\n[Peer]\nPublicKey = " + kPublicKey +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + endpoint + "\n";
}

// Provider messages can be held back to play an unresponsive tunnel.
class TestControl : public netext::FakeTunnelControl {
public:
    using FakeTunnelControl::FakeTunnelControl;
    bool holdMessages = false;
    int failLoadsAfter = -1;  // loads from now until one fails; -1 never
    void loadAll(LoadCallback callback) override {
        if (failLoadsAfter == 0) {
            failLoadsAfter = -1;
            return callback(netext::PlatformError{"NEConfigurationErrorDomain", 5, "reload failed"});
        }
        if (failLoadsAfter > 0) --failLoadsAfter;
        FakeTunnelControl::loadAll(std::move(callback));
    }
    int failSubscribes = 0;  // this many subscriptions fail (the service is not running)
    void subscribe(EventCallback events, ErrorCallback callback) override {
        if (failSubscribes > 0) {
            --failSubscribes;
            return callback(netext::PlatformError{"NEVPNErrorDomain", 1, "the service is not running"});
        }
        FakeTunnelControl::subscribe(std::move(events), std::move(callback));
    }
    std::vector<MessageCallback> heldMessages;
    void sendProviderMessage(std::string identifier, netext::Bytes data, MessageCallback callback) override {
        if (!holdMessages) return FakeTunnelControl::sendProviderMessage(identifier, data, std::move(callback));
        sentMessages.push_back(data);
        heldMessages.push_back(std::move(callback));
    }
};

class FakeVault : public ProfileVault {
public:
    std::vector<std::string> stored;
    std::vector<std::string> removed;
    std::optional<AppError> failStore;
    std::optional<AppError> failRemove;
    bool holdStores = false;  // stores wait in heldStores until answered
    std::vector<StoreCompletion> heldStores;
    int next = 1;
    std::string nextAccount() {
        char id[64];
        std::snprintf(id, sizeof id, "user/1000/profile/00000000-0000-4000-8000-%012d", next++);
        return id;
    }
    void store(std::string text, StoreCompletion completion) override {
        stored.push_back(text);
        if (holdStores) return heldStores.push_back(std::move(completion));
        if (failStore) return completion(*failStore);
        completion(nextAccount());
    }
    void remove(std::string account, Completion completion) override {
        removed.push_back(account);
        completion(failRemove);
    }
    bool holdChecks = false;  // version checks wait in heldChecks
    std::vector<Completion> heldChecks;
    void checkVersion(Completion completion) override {
        if (holdChecks) return heldChecks.push_back(std::move(completion));
        completion(std::nullopt);
    }
};

class FakeLegacy : public LegacyProfileStore {
public:
    std::map<std::string, std::string> items;
    std::vector<std::string> removed;
    std::variant<std::string, AppError> load(const std::string& account) override {
        auto it = items.find(account);
        if (it == items.end()) return AppError{AppError::Kind::failed, "ProfileKeychainStoreError", 0, "missing", false};
        return it->second;
    }
    std::optional<AppError> remove(const std::string& account) override {
        removed.push_back(account);
        items.erase(account);
        return std::nullopt;
    }
};

// A manager over the fakes. Activation requests are approved at once unless
// autoApprove is off; then they wait in `requests`.
struct FakeApp {
    ManualExecutor executor;
    TestControl control{executor.context().get_executor()};
    FakeVault vault;
    FakeLegacy legacy;
    std::vector<std::shared_ptr<ActivationRequest>> requests;
    bool autoApprove = true;
    std::unique_ptr<VPNManager> vpn;
    std::function<void()> activation;  // what the manager asked to hear when the app becomes active

    // The user brings the app to the front.
    void becomeActive() {
        if (activation) activation();
        executor.runUntilIdle();
    }

    void make(bool observe = true) {
        VPNManager::Collaborators c;
        c.control = &control;
        c.vault = &vault;
        c.legacy = &legacy;
        c.systemExtension = std::make_unique<SystemExtensionController>(
            executor, SystemExtensionController::Collaborators{
                          [] { return std::filesystem::path("/opt/app/velkora"); }, "/opt/app",
                          [this](std::shared_ptr<ActivationRequest> request) {
                              requests.push_back(request);
                              if (autoApprove)
                                  executor.post([request] { request->didFinish(ActivationResult::completed); });
                          },
                          [this](Completion done) { vault.checkVersion(std::move(done)); }});
        c.compileCheck = [](const RoutingSettings&) {};
        c.observeActivation = [this](std::function<void()> callback) { activation = std::move(callback); };
        vpn = std::make_unique<VPNManager>(executor, std::move(c), observe);
        executor.runUntilIdle();
    }

    // The identifier of the one configuration the manager keeps.
    std::string identifier() const { return control.configurations().at(0).identifier; }
};

}  // namespace zavo::app::testing
