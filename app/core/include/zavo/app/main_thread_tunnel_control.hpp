// Brings every completion and status event of a tunnel control to the main
// executor, whatever thread runs the control's own loop (the desktop app
// runs the socket client's loop on a thread of its own).
#pragma once

#include <memory>

#include "zavo/app/main_executor.hpp"
#include "zavo/netext/tunnel_control.hpp"

namespace zavo::app {

// Calls go straight through to the wrapped control on the caller's thread; only the replies change
// threads. Since each reply passes through `post`, a callback runs later on the main thread, not
// from inside the call that the wrapped control makes.
class MainThreadTunnelControl : public netext::TunnelControl {
public:
    MainThreadTunnelControl(MainExecutor& executor, netext::TunnelControl& inner) : executor_(executor), inner_(inner) {}

    void loadAll(LoadCallback callback) override { inner_.loadAll(onMain(std::move(callback))); }
    void save(netext::TunnelConfiguration configuration, SaveCallback callback) override {
        inner_.save(std::move(configuration), onMain(std::move(callback)));
    }
    void remove(std::string identifier, ErrorCallback callback) override {
        inner_.remove(std::move(identifier), onMain(std::move(callback)));
    }
    void startTunnel(std::string identifier, std::optional<netext::ProviderDictionary> options,
                     ErrorCallback callback) override {
        inner_.startTunnel(std::move(identifier), std::move(options), onMain(std::move(callback)));
    }
    void stopTunnel(std::string identifier, ErrorCallback callback) override {
        inner_.stopTunnel(std::move(identifier), onMain(std::move(callback)));
    }
    void status(std::string identifier, StatusCallback callback) override {
        inner_.status(std::move(identifier), onMain(std::move(callback)));
    }
    void sendProviderMessage(std::string identifier, netext::Bytes data, MessageCallback callback) override {
        inner_.sendProviderMessage(std::move(identifier), std::move(data), onMain(std::move(callback)));
    }
    // The two callbacks are wrapped separately: `callback` answers the subscription itself, while
    // `events` may be called many times, each call becoming its own post.
    void subscribe(EventCallback events, ErrorCallback callback) override {
        inner_.subscribe(onMain(std::move(events)), onMain(std::move(callback)));
    }
    // Each disconnect posts a fresh copy of the handler, so the stored one stays usable for the
    // next.
    void setDisconnectHandler(std::function<void()> handler) override {
        inner_.setDisconnectHandler([this, handler = std::move(handler)] { executor_.post(handler); });
    }
    void preferences(PreferencesCallback callback) override { inner_.preferences(onMain(std::move(callback))); }
    void setPreferences(std::string identifier, netext::control::ServicePreferences preferences,
                        ErrorCallback callback) override {
        inner_.setPreferences(std::move(identifier), preferences, onMain(std::move(callback)));
    }
    void diagnose(DiagnosisCallback callback) override { inner_.diagnose(onMain(std::move(callback))); }

private:
    // `Args` is deduced from the callback's own signature, so one template serves every callback
    // type here. The callback must not be empty: the wrapper itself is always callable, and the
    // empty target would throw only later, on the main thread.
    template <typename... Args>
    std::function<void(Args...)> onMain(std::function<void(Args...)> callback) {
        return [this, callback = std::move(callback)](Args... args) {
            // Arguments are copied before `post` returns, because references may dangle by the
            // time the work runs: a `const std::string&` is kept as a `std::string`. `mutable`
            // lets the stored values be moved out.
            executor_.post([callback, values = std::make_tuple(std::decay_t<Args>(args)...)]() mutable {
                std::apply(callback, std::move(values));
            });
        };
    }

    // Neither object is owned. Both must outlive this one, and this one must outlive any reply
    // still to come, since the wrappers capture `this`.
    MainExecutor& executor_;
    netext::TunnelControl& inner_;
};

}  // namespace zavo::app
