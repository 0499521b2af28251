// The user's CIDR split-tunnel choice, its stored JSON document, and the
// compiler that turns it into the routes the tunnel includes and excludes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/split_tunnel/cidr_route.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo {

enum class SplitTunnelMode { fullVPN, includeOnly, excludeSelected };

std::string_view rawValue(SplitTunnelMode mode);
std::optional<SplitTunnelMode> splitTunnelModeFromRawValue(std::string_view raw);
// Every mode, in declaration order.
const std::array<SplitTunnelMode, 3>& allSplitTunnelModes();

struct SplitTunnelPolicy {
    // At most this many selected routes pass validation.
    static constexpr std::size_t maximumRouteCount = 256;

    SplitTunnelMode mode = SplitTunnelMode::fullVPN;
    std::vector<CIDRRoute> selectedRoutes;
    bool bypassLocalNetworks = true;

    // Full VPN, no routes, local networks bypassed.
    static SplitTunnelPolicy defaultPolicy();

    // A new, normalised policy; throws RouteValidationError. Never changes *this.
    SplitTunnelPolicy validated() const;

    // Compact JSON with the keys mode, selectedRoutes, bypassLocalNetworks.
    std::string encodeJSON() const;
    // Nothing when the document is unreadable (missing key, wrong JSON type,
    // unknown mode). Routes are not checked here: callers run validated().
    static std::optional<SplitTunnelPolicy> decodeJSON(std::string_view json);

    friend bool operator==(const SplitTunnelPolicy&, const SplitTunnelPolicy&) = default;
};

struct CompiledRoutePolicy {
    std::vector<CIDRRoute> includedRoutes;
    std::vector<CIDRRoute> excludedRoutes;

    friend bool operator==(const CompiledRoutePolicy&, const CompiledRoutePolicy&) = default;
};

namespace SplitTunnelCompiler {

// Never fails; callers pass a validated policy.
CompiledRoutePolicy compile(const SplitTunnelPolicy& policy);

}  // namespace SplitTunnelCompiler

}  // namespace zavo
