// The Linux settings applier with its parts replaceable, for tests and labs.
// makeSystemSettingsApplier(stateDirectory) and undoRecordedSettings(...) of
// settings_applier.hpp use the defaults below.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zavo/netext/settings_applier.hpp"
#include "zavo/netext/system/guard.hpp"
#include "zavo/netext/system/resolved.hpp"
#include "zavo/netext/system/rtnl.hpp"
#include "zavo/netext/system/settings_plan.hpp"

namespace zavo::netext::system {

struct TunDevice {
    int descriptor = -1;
    std::string name;
    int index = 0;
    IPv6OnTun ipv6 = IPv6OnTun::carried;
};

// Creates a TUN device (IFF_TUN with the 4-byte packet information header),
// named after `pattern` ("zavo%d": the kernel picks the number). IPv6 is
// turned on for it where the system's default turned it off, so IPv6
// traffic goes into the tunnel instead of around it; where that is refused
// (a read-only /proc/sys) the device says IPv6 is blocked, and the plan
// blocks it rather than let it go around the tunnel.
std::optional<TunDevice> openTunDevice(const std::string& pattern, std::string& error);
// The part of it that turns IPv6 on through the device's disable_ipv6 file.
IPv6OnTun tunIPv6(const std::string& disableIPv6Path);

inline constexpr uint32_t kTunTxQueueLength = 4096;

struct SystemApplierOptions {
    // The resolver file managed when systemd-resolved does not run. In a
    // network namespace made with `ip netns`, /etc/netns/<ns>/resolv.conf is
    // bind-mounted here by `ip netns exec`, so the default path fits labs too.
    std::filesystem::path resolvConfPath = "/etc/resolv.conf";
    // Null: systemd-resolved over the system bus.
    std::shared_ptr<ResolvedLinkControl> resolved;
    // Null: rtnetlink in the calling thread's namespace.
    std::shared_ptr<RoutingControl> routing;
    // Null: openTunDevice("zavo%d").
    std::function<std::optional<TunDevice>(std::string& error)> openTun;
    // Null: nftables in the calling thread's namespace.
    std::shared_ptr<FirewallControl> firewall;
};

std::unique_ptr<TunnelSettingsApplier> makeSystemSettingsApplier(const std::filesystem::path& stateDirectory,
                                                                 SystemApplierOptions options);

std::optional<std::string> undoRecordedSettings(const std::filesystem::path& stateDirectory,
                                                SystemApplierOptions options, bool keepGuard = false);

// While no tunnel runs: undoes what the record names except the guard, then
// replaces the guard (whatever it was) with the blocking guard for `plan`,
// recorded before it is put in place. The next tunnel's applier takes it
// over as it takes over a guard kept for a wanted tunnel. An error text, or
// nothing.
std::optional<std::string> applyBlockingGuard(const std::filesystem::path& stateDirectory, const BlockingPlan& plan,
                                              SystemApplierOptions options = {});

}  // namespace zavo::netext::system
