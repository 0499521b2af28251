// The packet tunnel provider as the service hosts it: one provider object per
// started tunnel configuration, created from a factory registered under the
// provider bundle identifier that the configuration names.
//
// The session manager calls startTunnel, stopTunnel and handleAppMessage on
// its own thread; they must not block it (hand longer work to your own
// thread or strand). Every completion must be called exactly once, from any
// thread. The services below (network settings, reasserting, cancelling) may
// be called from any thread once the tunnel was started; what they cause
// happens on the session manager's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/netext/network_settings.hpp"
#include "zavo/netext/provider_protocol.hpp"
#include "zavo/netext/tunnel_configuration.hpp"

namespace zavo::netext {

enum class StopReason : int {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    configurationRemoved = 3,
    serviceShutdown = 4,
};

class TunnelProvider {
public:
    using StartCompletion = std::function<void(std::optional<PlatformError>)>;
    using StopCompletion = std::function<void()>;
    using MessageCompletion = std::function<void(std::optional<Bytes>)>;
    using SettingsCompletion = std::function<void(std::optional<PlatformError>)>;

    // What the session manager provides to a running provider.
    class Host {
    public:
        virtual ~Host() = default;
        virtual void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                              SettingsCompletion completion) = 0;
        virtual void reassertingChanged(bool reasserting) = 0;
        virtual void cancelTunnel(std::optional<PlatformError> error) = 0;
    };

    TunnelProvider() = default;
    TunnelProvider(const TunnelProvider&) = delete;
    TunnelProvider& operator=(const TunnelProvider&) = delete;
    virtual ~TunnelProvider() = default;

    // `options` are those the app passed with the start request, if any.
    virtual void startTunnel(std::optional<ProviderDictionary> options, StartCompletion completion) = 0;
    virtual void stopTunnel(StopReason reason, StopCompletion completion) = 0;
    // `completion` may be empty: the app does not want an answer.
    virtual void handleAppMessage(Bytes data, MessageCompletion completion) = 0;

    // The configuration this provider was started for, as it was stored at
    // the start.
    const TunnelProviderProtocol& protocolConfiguration() const { return protocol_; }
    // The uid that owns the configuration (and so started the tunnel). Whatever
    // the provider dictionary names on that user's behalf, such as a vault
    // account, must belong to this uid: the dictionary is the user's input.
    uid_t configurationOwner() const { return owner_; }

    // Applies settings to the system (creating the TUN device on first use),
    // or with none removes everything applied so far. The completion gets
    // the error when the system refused them; nothing of a refused call stays.
    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings, SettingsCompletion completion);

    // While set, the connection reports "reasserting" instead of "connected".
    bool reasserting() const { return reasserting_.load(); }
    void setReasserting(bool reasserting);

    // The provider gives up: the tunnel is stopped (stopTunnel is called
    // with providerFailed) and `error` is kept for the app to read.
    void cancelTunnelWithError(std::optional<PlatformError> error);

    // Called by the session manager once, before startTunnel.
    void attach(uid_t owner, TunnelProviderProtocol protocol, std::shared_ptr<Host> host);

private:
    uid_t owner_ = static_cast<uid_t>(-1);
    TunnelProviderProtocol protocol_;
    std::shared_ptr<Host> host_;
    std::atomic<bool> reasserting_{false};
};

// Provider factories by provider bundle identifier.
class ProviderRegistry {
public:
    using Factory = std::function<std::unique_ptr<TunnelProvider>()>;

    void add(std::string providerBundleIdentifier, Factory factory);
    // A new provider, or nothing when no factory has that identifier.
    std::unique_ptr<TunnelProvider> make(std::string_view providerBundleIdentifier) const;

private:
    std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace zavo::netext
