// NativeRoutingAdapter drives the routing core for one tunnel provider.
//
// Every operation runs on one serial queue ("com.zavovpn.routing-core"):
// provider requests, path updates, network-settings completions and the
// start timeout are all posted there, so the adapter needs no locks. A start
// waits (up to 12 s, counted from the request) for a usable physical
// interface, applies the network settings through the provider, finds the
// TUN descriptor and starts the core; afterwards path changes hand the core
// over (rebind) or suspend it. Callbacks of an older session are made
// harmless by sessionGeneration, never by cancelling them.
//
// The only state shared with other adapters is the process-wide lease that
// lets one routing core run at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zavo/common/routing_runtime_lease.hpp"
#include "zavo/netext/network_settings.hpp"
#include "zavo/netext/tunnel_configuration.hpp"
#include "zavo/path/path_monitor.hpp"
#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/routing/routing_settings.hpp"
#include "zavo/split_tunnel/split_tunnel_policy.hpp"
#include "zavo/tunnel/awg_userspace_configuration_builder.hpp"
#include "zavo/tunnel/native_routing_error.hpp"
#include "zavo/tunnel/routing_core.hpp"
#include "zavo/tunnel/serial_queue.hpp"

namespace zavo {

struct PhysicalPath {
    std::string interfaceName;
    uint32_t interfaceIndex = 0;
    bool supportsIPv6 = false;
    std::string kind;  // "wifi", "cellular", "ethernet"
    friend bool operator==(const PhysicalPath&, const PhysicalPath&) = default;
};

struct NativeRoutingStats {
    int64_t lastHandshakeEpochSeconds = 0;
    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;
    uint64_t directReceivedBytes = 0;
    uint64_t directSentBytes = 0;
    uint64_t vpnFlows = 0;
    uint64_t directFlows = 0;
    std::optional<std::string> physicalTransport;
    uint64_t handoverCount = 0;
    bool alive = false;
    friend bool operator==(const NativeRoutingStats&, const NativeRoutingStats&) = default;
};

// Why a start failed: the adapter's own error, or the description of another
// one (a profile, policy or settings validation error, the platform's
// refusal of the network settings).
struct AdapterStartError {
    std::string description;
    std::optional<NativeRoutingError> routing;
    friend bool operator==(const AdapterStartError&, const AdapterStartError&) = default;
};

// What the adapter asks of its provider.
class RoutingAdapterHost {
public:
    using SettingsCompletion = std::function<void(std::optional<netext::PlatformError>)>;
    virtual ~RoutingAdapterHost() = default;
    // The completion may come on any thread.
    virtual void applyNetworkSettings(netext::TunnelNetworkSettings settings, SettingsCompletion completion) = 0;
    virtual void setReasserting(bool reasserting) = 0;
};

// The usable physical interface of a path: Wi-Fi first, then cellular, then
// wired Ethernet; the index comes from `interfaceIndex(name)`, and 0 moves on.
std::optional<PhysicalPath> physicalPath(const path::Path& path,
                                         const std::function<uint32_t(const std::string&)>& interfaceIndex);

class NativeRoutingAdapter {
public:
    static constexpr std::chrono::seconds startTimeoutInterval{12};
    static constexpr std::chrono::seconds settingsGracePeriod{12};
    static constexpr const char* queueLabel = "com.zavovpn.routing-core";

    using StartCompletion = std::function<void(std::optional<AdapterStartError>)>;
    using StopCompletion = std::function<void()>;
    using StatsCompletion = std::function<void(std::optional<NativeRoutingStats>)>;

    struct Dependencies {
        std::shared_ptr<SerialQueue> queue;  // default: a thread of its own
        std::function<std::unique_ptr<path::PathMonitor>()> makeMonitor;  // default: the system monitor
        std::shared_ptr<RoutingCore> core;    // required
        std::function<int()> findTunnelDescriptor;                         // default: zavo_find_utun_fd
        std::function<uint32_t(const std::string&)> interfaceIndex;       // default: if_nametoindex
        AWGUserspaceConfigurationBuilder::Resolver resolver;              // default: the system resolver
        std::function<std::string(const RoutingSettings&, bool directIPv6)> policyJSON;  // default: the catalog's
        RoutingRuntimeLease* lease = nullptr;                             // default: the process-wide one
    };

    NativeRoutingAdapter(std::weak_ptr<RoutingAdapterHost> provider, Dependencies dependencies);
    NativeRoutingAdapter(const NativeRoutingAdapter&) = delete;
    NativeRoutingAdapter& operator=(const NativeRoutingAdapter&) = delete;
    // Must not run on the adapter's own queue.
    ~NativeRoutingAdapter();

    void start(AWGQuickConfiguration parsed, RoutingSettings routing, SplitTunnelPolicy splitPolicy,
               StartCompletion completion);

    struct StartInputs {
        AWGQuickConfiguration parsed;
        RoutingSettings routing;
        SplitTunnelPolicy splitPolicy;
    };
    // The same, with the inputs made by `prepare` on the adapter's queue: it
    // may block (it reads the vault), which the caller's loop must not. When
    // it gives nothing, it has answered the start itself and nothing starts.
    void start(std::function<std::optional<StartInputs>()> prepare, StartCompletion completion);
    void stop(StopCompletion completion);
    void stats(StatsCompletion completion);

    const RuntimeToken& runtimeToken() const { return runtimeToken_; }

private:
    void startLocked(AWGQuickConfiguration parsed, RoutingSettings routing, SplitTunnelPolicy splitPolicy,
                     StartCompletion completion);
    void handle(const path::Path& update, const std::shared_ptr<const AWGQuickConfiguration>& parsed);
    void handleWhileStarted(const std::optional<PhysicalPath>& physical);
    void startInitial(const AWGQuickConfiguration& parsed, const PhysicalPath& physical);
    // What the core gets once the network settings are in place.
    struct CoreStart {
        PhysicalPath physical;
        std::string deviceConfiguration;
        std::string interfaceAddresses;
        std::string tunnelDNS;
        std::string policyDocument;
    };
    void afterSettingsApplied(uint64_t generation, std::optional<netext::PlatformError> error, const CoreStart& start);
    void onStartTimeout();
    void finishStart(std::optional<AdapterStartError> error);
    void stopLocked();
    void setReasserting(bool value);

    std::weak_ptr<RoutingAdapterHost> provider_;
    std::shared_ptr<SerialQueue> queue_;
    Dependencies deps_;

    std::unique_ptr<path::PathMonitor> monitor_;
    std::optional<RoutingSettings> routingSettings_;
    SplitTunnelPolicy splitPolicy_ = SplitTunnelPolicy::defaultPolicy();
    bool installing_ = false;
    uint64_t sessionGeneration_ = 0;
    std::string endpointTemplate_;
    std::string directDNS_;
    std::optional<PhysicalPath> currentPath_;
    bool started_ = false;
    StartCompletion startCompletion_;
    std::shared_ptr<SerialQueue::WorkItem> startTimeout_;
    uint64_t pathGeneration_ = 0;
    uint64_t successfulHandoverCount_ = 0;
    std::optional<SerialQueue::Clock::time_point> lastNetworkSettingsUpdateAt_;
    bool everHadHandshake_ = false;
    const RuntimeToken runtimeToken_ = RuntimeToken::random();
    bool ownsRuntime_ = false;
};

}  // namespace zavo
