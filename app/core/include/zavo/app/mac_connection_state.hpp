// A plain snapshot of the manager's state, copied at each render, and the
// texts derived from it: how traffic is routed and how the connection
// control presents itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zavo/app/main_executor.hpp"
#include "zavo/netext/tunnel_configuration.hpp"
#include "zavo/routing/routing_settings.hpp"
#include "zavo/split_tunnel/split_tunnel_policy.hpp"
#include "zavo/tunnel_status/tunnel_statistics.hpp"

namespace zavo::app {

class VPNManager;

struct VelkoraConnectionPresentation {
    std::string title;
    std::string detail;
    std::string actionLabel;
    std::string systemImage;
    bool isConnected = false;
    bool isBusy = false;
    bool canCancel = false;
    friend bool operator==(const VelkoraConnectionPresentation&, const VelkoraConnectionPresentation&) = default;
};

// Connecting, connected, reasserting or disconnecting: a tunnel is up or on
// its way, so the profile and the routing cannot change now.
bool isActive(netext::VPNStatus status);

struct MacConnectionState {
    netext::VPNStatus status = netext::VPNStatus::invalid;
    bool isConfigured = false;
    bool isWorking = false;
    std::string endpoint;
    SplitTunnelMode routeMode = SplitTunnelMode::fullVPN;
    std::vector<CIDRRoute> selectedRoutes;
    bool bypassLocalNetworks = true;
    std::optional<RoutingSettings> routing;
    std::optional<TunnelStatistics> statistics;
    std::optional<TimePoint> connectedDate;

    static MacConnectionState of(const VPNManager& manager);

    std::string routeDetail() const;
    // `now` decides whether the last handshake is fresh.
    VelkoraConnectionPresentation presentation(TimePoint now) const;
};

}  // namespace zavo::app
