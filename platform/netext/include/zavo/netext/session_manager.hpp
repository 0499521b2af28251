// The session manager: tunnel configurations per owner, and the one running
// tunnel with its provider and network settings.
//
// Everything runs on one executor (the service's main loop); the public
// functions must be called there, and every callback is made there. Network
// settings are applied on a second executor (a worker thread in the service,
// the same loop in tests) because the system backend blocks on netlink and
// D-Bus; the applier is only ever touched there, in order.
//
// Status of a configuration: 1 while no tunnel of it runs; a start moves it to
// 2, the provider's successful start to 3 (4 while the provider says it is
// reasserting); a stop moves it to 5 and, once the provider stopped and the
// settings are undone, back to 1. A failed start goes from 2 back to 1 and
// keeps the provider's error. Only one tunnel runs at a time, and another
// owner's start is refused while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "zavo/netext/configuration_store.hpp"
#include "zavo/netext/control_protocol.hpp"
#include "zavo/netext/settings_applier.hpp"
#include "zavo/netext/tunnel_provider.hpp"

namespace zavo::netext {

// The tunnel a user asked for and did not end: the service brings it back
// after a crash, a restart or an upgrade.
struct WantedTunnel {
    uid_t owner = 0;
    std::string identifier;
    friend bool operator==(const WantedTunnel&, const WantedTunnel&) = default;
};

class TunnelSessionManager {
public:
    struct Dependencies {
        asio::any_io_executor executor;
        asio::any_io_executor settingsExecutor;
        ConfigurationStore* store = nullptr;  // outlives the manager
        ProviderRegistry providers;
        // One applier per started tunnel.
        std::function<std::unique_ptr<TunnelSettingsApplier>()> makeApplier;
        // Wall-clock time in milliseconds since 1970, for connected dates.
        std::function<int64_t()> now;
        // How long a provider may take to stop before it is dropped anyway.
        std::chrono::milliseconds stopTimeout = std::chrono::seconds(20);
        // Destroys an ended provider. Default: on a thread of the manager's,
        // since a provider's teardown may wait for a stuck thread of its own
        // and nothing may block the executor.
        std::function<void(std::unique_ptr<TunnelProvider>)> retire;
        // Told when the wanted tunnel changes: a start accepted names it; an
        // end names nothing, unless the service itself stopped it (shutdown).
        std::function<void(const std::optional<WantedTunnel>&)> wantedChanged;
        // Whether an ended tunnel's leak guard stays anyway (its user would
        // rather have no internet than an unprotected one), for the service
        // to replace.
        std::function<bool()> keepGuardWhenEnded;
    };

    using MessageResult = std::variant<std::optional<Bytes>, PlatformError>;
    using MessageCallback = std::function<void(MessageResult)>;
    using EventCallback = std::function<void(const control::StatusEvent&)>;
    using SubscriptionID = uint64_t;

    explicit TunnelSessionManager(Dependencies dependencies);
    ~TunnelSessionManager();
    TunnelSessionManager(const TunnelSessionManager&) = delete;
    TunnelSessionManager& operator=(const TunnelSessionManager&) = delete;

    // Every operation acts only on `owner`'s configurations; another owner's
    // configuration is reported as not found.
    std::vector<ConfigurationWithStatus> loadAll(uid_t owner) const;
    std::variant<TunnelConfiguration, PlatformError> save(uid_t owner, TunnelConfiguration configuration);
    // A running tunnel of the configuration is stopped first.
    std::optional<PlatformError> remove(uid_t owner, std::string_view identifier);
    // Accepted starts answer at once; the outcome arrives as status changes.
    std::optional<PlatformError> startTunnel(uid_t owner, std::string_view identifier,
                                             std::optional<ProviderDictionary> options);
    // Stopping a tunnel that does not run is not an error.
    std::optional<PlatformError> stopTunnel(uid_t owner, std::string_view identifier);
    // Whichever tunnel runs, whoever started it: for root and administrators,
    // whom the caller has checked. Nothing running is not an error.
    void stopAnyTunnel();
    // Whether a tunnel of another owner than `owner` runs (or is starting or
    // stopping): then `owner` cannot start one.
    bool tunnelOfAnotherOwner(uid_t owner) const;
    std::variant<ConnectionInfo, PlatformError> status(uid_t owner, std::string_view identifier) const;
    // The provider's answer or "no data"; an error when no tunnel of that
    // configuration runs.
    void sendProviderMessage(uid_t owner, std::string_view identifier, Bytes data, MessageCallback callback);

    // Status changes of `owner`'s configurations, until unsubscribed.
    SubscriptionID subscribe(uid_t owner, EventCallback callback);
    void unsubscribe(SubscriptionID subscription);

    // Stops the running tunnel, if any, and calls `done` once nothing runs.
    // The tunnel stays wanted, and its leak guard in place.
    void shutdown(std::function<void()> done);

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zavo::netext
