/*
 * Runs a tunnel session as a small state machine on queue_. startLocked takes the lease and starts
 * the path monitor; the first usable path goes through handle to startInitial, which builds the
 * core's inputs and requests the network settings, and afterSettingsApplied then starts the core.
 * Later paths go from handle to handleWhileStarted. A failed start, a timeout and a stop all end
 * in stopLocked, which clears the session so that another start can follow. Delayed callbacks
 * carry the sessionGeneration_ they were made under and do nothing once it has changed.
 */
#include "zavo/tunnel/native_routing_adapter.hpp"

#include <net/if.h>

#include <algorithm>
#include <exception>

#include "zavo/profile_import/awg_profile_import_error.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/routing/dns_plan.hpp"
#include "zavo/routing/native_policy.hpp"
#include "zavo/routing/tunnel_remote_address.hpp"
#include "zavo/tunnel/native_tunnel_network_settings_builder.hpp"
#include "zavo/tunnel/utun_descriptor.h"

namespace zavo {

namespace {

// The description of whatever a builder or validator threw.
AdapterStartError describe(std::exception_ptr failure) {
    // Rethrowing lets the catch (...) sites share one sorting by type. The std::exception handler
    // has to stay last: NativeRoutingError derives from it and would otherwise lose its routing
    // value.
    try {
        std::rethrow_exception(failure);
    } catch (const NativeRoutingError& e) {
        return {e.errorDescription(), e};
    } catch (const MacProfileError& e) {
        return {e.errorDescription(), std::nullopt};
    } catch (const RouteValidationError& e) {
        return {e.errorDescription(), std::nullopt};
    } catch (const RoutingValidationError& e) {
        return {e.errorDescription(), std::nullopt};
    } catch (const TunnelRemoteAddressError& e) {
        return {e.errorDescription(), std::nullopt};
    } catch (const AWGProfileImportError& e) {
        return {e.errorDescription(), std::nullopt};
    } catch (const std::exception& e) {
        return {e.what(), std::nullopt};
    }
}

AdapterStartError routingError(NativeRoutingError error) {
    std::string description = error.errorDescription();
    return {std::move(description), std::move(error)};
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

// Without the check a negative core counter would wrap on conversion: -1 would be reported as
// 18446744073709551615.
uint64_t clamped(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// Brings the monitor's path updates onto the adapter's own queue, so they never run alongside a
// start, a stop or the timeout.
class QueueExecutor final : public path::PathExecutor {
public:
    explicit QueueExecutor(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
    void post(std::function<void()> work) override { queue_->post(std::move(work)); }

private:
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

std::optional<PhysicalPath> physicalPath(const path::Path& update,
                                         const std::function<uint32_t(const std::string&)>& interfaceIndex) {
    if (update.status != path::PathStatus::satisfied) return std::nullopt;
    static constexpr path::InterfaceKind order[] = {path::InterfaceKind::wifi, path::InterfaceKind::cellular,
                                                    path::InterfaceKind::wiredEthernet};
    for (const auto kind : order) {
        if (!update.usesInterfaceType(kind)) continue;
        // Only the first listed interface of a kind is tried. If Wi-Fi wlan0 has index 0 and
        // cellular rmnet0 has index 7, the result is rmnet0 with 7; a second Wi-Fi interface would
        // not be looked at.
        const auto it = std::find_if(update.availableInterfaces.begin(), update.availableInterfaces.end(),
                                     [kind](const path::PathInterface& i) { return i.kind == kind; });
        if (it == update.availableInterfaces.end()) continue;
        const uint32_t index = interfaceIndex(it->name);
        if (index == 0) continue;
        return PhysicalPath{it->name, index, update.supportsIPv6, path::kindName(kind)};
    }
    return std::nullopt;
}

NativeRoutingAdapter::NativeRoutingAdapter(std::weak_ptr<RoutingAdapterHost> provider, Dependencies dependencies)
    : provider_(std::move(provider)), deps_(std::move(dependencies)) {
    // Each dependency left empty gets its default here, so later code calls them unchecked. The
    // core has no default and must be supplied.
    queue_ = deps_.queue ? deps_.queue : makeThreadSerialQueue(queueLabel);
    if (!deps_.makeMonitor) deps_.makeMonitor = [] { return path::makeSystemPathMonitor(); };
    if (!deps_.findTunnelDescriptor) deps_.findTunnelDescriptor = [] { return zavo_find_utun_fd(); };
    if (!deps_.interfaceIndex)
        deps_.interfaceIndex = [](const std::string& name) { return static_cast<uint32_t>(::if_nametoindex(name.c_str())); };
    if (!deps_.resolver) deps_.resolver = AWGUserspaceConfigurationBuilder::systemResolver();
    if (!deps_.policyJSON)
        deps_.policyJSON = [](const RoutingSettings& s, bool v6) { return RoutingCatalog::nativePolicyJSON(s, v6); };
    if (!deps_.lease) deps_.lease = &RoutingRuntimeLease::shared();
}

// Shutdown drops queued work, so a start, stop or stats request still waiting in the queue gets no
// answer.
NativeRoutingAdapter::~NativeRoutingAdapter() {
    // With the queue shut down nothing else touches the adapter's state.
    queue_->shutdown();
    if (monitor_) monitor_->cancel();
    monitor_.reset();
    if (startTimeout_) startTimeout_->cancel();
    startTimeout_.reset();
    // The core is stopped and unbound before the lease goes, because another adapter may start the
    // core as soon as it can acquire it.
    if (ownsRuntime_) {
        if (started_) deps_.core->stop();
        deps_.core->setPhysicalInterface(0);
        deps_.lease->release(runtimeToken_);
        ownsRuntime_ = false;
    }
}

void NativeRoutingAdapter::start(AWGQuickConfiguration parsed, RoutingSettings routing, SplitTunnelPolicy splitPolicy,
                                 StartCompletion completion) {
    // The bare this is enough, since the destructor shuts the queue down before any member goes
    // away.
    queue_->post([this, parsed = std::move(parsed), routing = std::move(routing), splitPolicy = std::move(splitPolicy),
                  completion = std::move(completion)]() mutable {
        startLocked(std::move(parsed), std::move(routing), std::move(splitPolicy), std::move(completion));
    });
}

void NativeRoutingAdapter::start(std::function<std::optional<StartInputs>()> prepare, StartCompletion completion) {
    queue_->post([this, prepare = std::move(prepare), completion = std::move(completion)]() mutable {
        // Runs before startLocked checks for an existing session, so prepare is called even when
        // the start is then refused.
        auto inputs = prepare();
        if (!inputs) return;
        startLocked(std::move(inputs->parsed), std::move(inputs->routing), std::move(inputs->splitPolicy),
                    std::move(completion));
    });
}

void NativeRoutingAdapter::stop(StopCompletion completion) {
    queue_->post([this, completion = std::move(completion)] {
        // A start still in progress is answered with stopped() inside this call, before the stop's
        // own completion runs.
        stopLocked();
        if (completion) completion();
    });
}

void NativeRoutingAdapter::stats(StatsCompletion completion) {
    queue_->post([this, completion = std::move(completion)] {
        if (!started_) {
            if (completion) completion(std::nullopt);
            return;
        }
        const auto values = deps_.core->stats();
        // Remembered for handleWhileStarted, which suspends the core on a lost path only after a
        // first handshake.
        if (values[0] > 0) everHadHandshake_ = true;
        NativeRoutingStats stats;
        stats.lastHandshakeEpochSeconds = values[0];
        stats.receivedBytes = clamped(values[1]);
        stats.sentBytes = clamped(values[2]);
        stats.directReceivedBytes = clamped(values[3]);
        stats.directSentBytes = clamped(values[4]);
        stats.vpnFlows = clamped(values[5]);
        stats.directFlows = clamped(values[6]);
        if (currentPath_) stats.physicalTransport = currentPath_->kind;
        stats.handoverCount = successfulHandoverCount_;
        stats.alive = values[7] != 0;
        if (completion) completion(stats);
    });
}

void NativeRoutingAdapter::startLocked(AWGQuickConfiguration parsed, RoutingSettings routing,
                                       SplitTunnelPolicy splitPolicy, StartCompletion completion) {
    // monitor_ exists from the start request until the stop, so this also refuses a second start
    // while the first still waits for a path.
    if (started_ || monitor_) {
        if (completion) completion(routingError(NativeRoutingError::native("already started")));
        return;
    }
    if (!deps_.lease->acquire(runtimeToken_)) {
        if (completion) completion(routingError(NativeRoutingError::native("another tunnel owns the routing runtime")));
        return;
    }
    ownsRuntime_ = true;

    try {
        routingSettings_ = routing.validated();
        splitPolicy_ = splitPolicy.validated();
        ++sessionGeneration_;
        endpointTemplate_ = AWGUserspaceConfigurationBuilder::endpointTemplate(parsed);
    } catch (...) {
        const auto error = describe(std::current_exception());
        // startCompletion_ is still empty here, so stopLocked gives the lease back without
        // answering, and the caller gets the validation error rather than stopped().
        stopLocked();
        if (completion) completion(error);
        return;
    }
    directDNS_ = joined(RoutingDNSPlan(routingSettings_->mode, AWGUserspaceConfigurationBuilder::dnsAddresses(parsed))
                            .directServers);
    startCompletion_ = std::move(completion);

    // The monitor callback outlives this call and may need the profile on any update until the
    // core runs, so it shares ownership.
    auto shared = std::make_shared<const AWGQuickConfiguration>(std::move(parsed));
    monitor_ = deps_.makeMonitor();
    const uint64_t generation = sessionGeneration_;
    const auto failure = monitor_->start(std::make_shared<QueueExecutor>(queue_), [this, generation, shared](const path::Path& update) {
        // Delivered through the queue already.
        if (sessionGeneration_ != generation || !monitor_) return;
        handle(update, shared);
    });
    // A monitor that cannot read the network never reports a path; the
    // start timeout then ends the start like any other missing network.
    (void)failure;

    // Covers the wait for a path and the wait for the settings completion alike; finishStart
    // cancels it.
    startTimeout_ = queue_->postAfter(startTimeoutInterval, [this, generation] {
        if (sessionGeneration_ != generation) return;
        onStartTimeout();
    });
}

void NativeRoutingAdapter::onStartTimeout() {
    if (started_ || !startCompletion_) return;
    // Taken out before stopLocked, which would otherwise answer it with stopped() instead of
    // noPhysicalNetwork. A settings completion arriving later fails the generation check.
    auto completion = std::move(startCompletion_);
    startCompletion_ = nullptr;
    stopLocked();
    completion(routingError(NativeRoutingError::noPhysicalNetwork()));
}

void NativeRoutingAdapter::handle(const path::Path& update, const std::shared_ptr<const AWGQuickConfiguration>& parsed) {
    const auto physical = physicalPath(update, deps_.interfaceIndex);
    if (started_) {
        handleWhileStarted(physical);
        return;
    }
    // An update that comes while the settings are being applied must not begin a second
    // installation.
    if (!physical || installing_) return;
    startInitial(*parsed, *physical);
}

void NativeRoutingAdapter::startInitial(const AWGQuickConfiguration& parsed, const PhysicalPath& physical) {
    auto provider = provider_.lock();
    if (!provider || !routingSettings_ || !startCompletion_) return;
    installing_ = true;
    deps_.core->setPhysicalInterface(static_cast<int>(physical.interfaceIndex));

    CoreStart pending;
    netext::TunnelNetworkSettings settings;
    try {
        // Outside full mode the core picks the tunnel's flows itself, so the device is built with
        // a full-VPN policy that keeps only the local-network choice. The system's settings below
        // still use the real splitPolicy_.
        SplitTunnelPolicy devicePolicy = splitPolicy_;
        if (routingSettings_->mode != RoutingMode::full) {
            devicePolicy = SplitTunnelPolicy{SplitTunnelMode::fullVPN, {}, splitPolicy_.bypassLocalNetworks};
        }
        const auto built =
            AWGUserspaceConfigurationBuilder::build(parsed, physical.supportsIPv6, devicePolicy, deps_.resolver);
        // Has to follow build, which yields the resolved endpoint these settings need.
        settings = NativeTunnelNetworkSettingsBuilder::make(parsed, *routingSettings_, built.resolvedEndpoint, splitPolicy_);
        pending.physical = physical;
        pending.deviceConfiguration = built.text;
        pending.policyDocument = deps_.policyJSON(*routingSettings_, physical.supportsIPv6);
        std::vector<std::string> addresses;
        for (const auto& entry : AWGUserspaceConfigurationBuilder::interfaceAddresses(parsed)) addresses.push_back(entry.address);
        pending.interfaceAddresses = joined(addresses);
        pending.tunnelDNS =
            joined(RoutingDNSPlan(routingSettings_->mode, AWGUserspaceConfigurationBuilder::dnsAddresses(parsed)).vpnServers);
    } catch (...) {
        // finishStart with an error ends the whole session; a later path does not retry it.
        const auto error = describe(std::current_exception());
        deps_.core->setPhysicalInterface(0);
        finishStart(error);
        return;
    }

    // Noted before the request, so the grace period in handleWhileStarted counts from asking for
    // the settings, not from their completion.
    lastNetworkSettingsUpdateAt_ = queue_->now();
    const uint64_t generation = sessionGeneration_;
    // The completion may arrive on any thread, even after the adapter is gone. It therefore
    // touches only the weak queue, and this is used solely in posted work, which no longer runs
    // after shutdown.
    std::weak_ptr<SerialQueue> queue = queue_;
    provider->applyNetworkSettings(std::move(settings), [this, queue, generation, pending = std::move(pending)](
                                                            std::optional<netext::PlatformError> error) mutable {
        if (auto q = queue.lock()) {
            q->post([this, generation, error = std::move(error), pending = std::move(pending)] {
                afterSettingsApplied(generation, error, pending);
            });
        }
    });
}

void NativeRoutingAdapter::afterSettingsApplied(uint64_t generation, std::optional<netext::PlatformError> error,
                                                const CoreStart& start) {
    // Drops the result of a session that was stopped or timed out while the settings were being
    // applied.
    if (generation != sessionGeneration_ || !installing_) return;
    if (error) {
        deps_.core->setPhysicalInterface(0);
        finishStart(AdapterStartError{error->localizedDescription, std::nullopt});
        return;
    }
    const int descriptor = deps_.findTunnelDescriptor();
    // The default finder also returns -1 when descriptors of two different TUN interfaces are
    // open, so that case fails the start as well.
    if (descriptor < 0) {
        deps_.core->setPhysicalInterface(0);
        finishStart(routingError(NativeRoutingError::missingTunnelDescriptor()));
        return;
    }
    if (deps_.core->start(descriptor, start.deviceConfiguration, start.interfaceAddresses, start.tunnelDNS, directDNS_,
                          start.policyDocument) != 0) {
        // started_ is still false, so the stopLocked call inside finishStart does not stop a core
        // that never started.
        deps_.core->setPhysicalInterface(0);
        const auto reason = deps_.core->error();
        finishStart(routingError(NativeRoutingError::native(reason ? *reason : "unknown native error")));
        return;
    }
    // Later updates are compared with the path this start was built for, so a repeat of it causes
    // no rebind.
    currentPath_ = start.physical;
    started_ = true;
    setReasserting(false);
    finishStart(std::nullopt);
}

void NativeRoutingAdapter::finishStart(std::optional<AdapterStartError> error) {
    // Emptied before stopLocked can see it, so the caller is answered once and with this error.
    // The call itself comes last, when a failed start has already released the lease.
    auto completion = std::move(startCompletion_);
    startCompletion_ = nullptr;
    if (startTimeout_) startTimeout_->cancel();
    startTimeout_.reset();
    installing_ = false;
    if (error) stopLocked();
    if (completion) completion(std::move(error));
}

void NativeRoutingAdapter::handleWhileStarted(const std::optional<PhysicalPath>& physical) {
    if (physical) {
        // All four fields count: the same wlan0 gaining IPv6 still leads to a rebind. After a
        // failed rebind or a suspension currentPath_ is empty, so the next usable path is tried
        // even if it is the old one.
        if (currentPath_ && *currentPath_ == *physical) return;
        const uint64_t attempt = ++pathGeneration_;
        setReasserting(true);
        deps_.core->setPhysicalInterface(static_cast<int>(physical->interfaceIndex));
        if (deps_.core->rebind(directDNS_, physical->supportsIPv6 ? 1 : 0, endpointTemplate_) == 0) {
            currentPath_ = physical;
            ++successfulHandoverCount_;
            if (pathGeneration_ == attempt) setReasserting(false);
        } else {
            (void)deps_.core->error();  // read to release it; the reason is not used
            // Reasserting stays on after a failed rebind, until a later path succeeds or the
            // session stops.
            currentPath_.reset();
            deps_.core->suspendNetwork();
            deps_.core->setPhysicalInterface(0);
        }
        return;
    }

    // No usable path is left. The core is asked directly because everHadHandshake_ is otherwise
    // updated only when someone requests statistics. With settings requested at 0 s, a loss at 5 s
    // is ignored, while one at 13 s suspends the core if a handshake has been seen.
    if (!everHadHandshake_ && deps_.core->stats()[0] > 0) everHadHandshake_ = true;
    // Applying the settings at start can make the path look unusable for a moment.
    if (lastNetworkSettingsUpdateAt_ && queue_->now() - *lastNetworkSettingsUpdateAt_ < settingsGracePeriod) return;
    if (!everHadHandshake_) return;
    currentPath_.reset();
    setReasserting(true);
    deps_.core->suspendNetwork();
    deps_.core->setPhysicalInterface(0);
}

void NativeRoutingAdapter::stopLocked() {
    // Held back until the end, so a waiting start hears stopped() only after the state is cleared
    // and the lease is free. Callers with an error of their own empty startCompletion_ first.
    auto completion = std::move(startCompletion_);
    startCompletion_ = nullptr;
    // Turns monitor updates, timeouts and settings completions already queued for this session
    // into no-ops.
    ++sessionGeneration_;
    installing_ = false;
    if (startTimeout_) startTimeout_->cancel();
    startTimeout_.reset();
    if (monitor_) monitor_->cancel();
    monitor_.reset();
    if (ownsRuntime_) {
        // Depends on started_, so it must come before the reset below.
        if (started_) deps_.core->stop();
        deps_.core->setPhysicalInterface(0);
    }
    setReasserting(false);
    routingSettings_.reset();
    endpointTemplate_.clear();
    directDNS_.clear();
    currentPath_.reset();
    started_ = false;
    pathGeneration_ = 0;
    successfulHandoverCount_ = 0;
    lastNetworkSettingsUpdateAt_.reset();
    everHadHandshake_ = false;
    // Comes after the core has stopped, since releasing the lease lets another adapter start it.
    if (ownsRuntime_) {
        ownsRuntime_ = false;
        deps_.lease->release(runtimeToken_);
    }
    if (completion) completion(routingError(NativeRoutingError::stopped()));
}

// Does nothing once the host is gone, which can happen before the adapter's last stop.
void NativeRoutingAdapter::setReasserting(bool value) {
    if (auto provider = provider_.lock()) provider->setReasserting(value);
}

}  // namespace zavo
