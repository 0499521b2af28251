// Compiles the user's routing settings and the routing catalog into the
// routing core's policy document.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/routing/routing_catalog.hpp"
#include "zavo/routing/routing_settings.hpp"

namespace zavo {

struct RoutingNativePolicy {
    std::string mode;                          // raw value of the routing mode
    std::vector<std::string> vpnDomains;       // sorted by bytes, unique
    std::vector<std::string> vpnExactDomains;  // sorted by bytes, unique
    std::vector<std::string> vpnPatterns;      // sorted by bytes, unique
    std::vector<std::string> vpnCIDRs;         // sorted by bytes, unique
    std::vector<std::string> directDomains;    // the catalog's, in file order
    std::vector<std::string> ruCIDRs;          // mode smart only, in file order
    bool directIPv6 = false;

    // Compact JSON with all eight keys. Bytes that are not UTF-8 are written
    // as U+FFFD; nativePolicyJSON refuses them instead.
    std::string encodeJSON() const;
    // Nothing unless all eight keys are present with their JSON types.
    static std::optional<RoutingNativePolicy> decodeJSON(std::string_view json);

    friend bool operator==(const RoutingNativePolicy&, const RoutingNativePolicy&) = default;
};

namespace RoutingCatalog {

// Where the compiler takes the catalog from. Each function is called at most
// once per compilation, and `russianNetworks` only in mode smart.
struct PolicySources {
    std::function<RoutingCatalogDocument()> services;
    std::function<RoutingNetworkSnapshot()> russianNetworks;
};

// Throws RoutingValidationError, then RoutingCatalogError, in that order:
// settings are validated before any file is read.
RoutingNativePolicy nativePolicy(const RoutingSettings& settings, bool directIPv6);
// The policy as the routing core reads it; also invalidResource("generated-policy")
// when it cannot be written as UTF-8 text.
std::string nativePolicyJSON(const RoutingSettings& settings, bool directIPv6);

// The same over an explicit resource folder.
RoutingNativePolicy nativePolicy(const RoutingSettings& settings, bool directIPv6,
                                 const std::filesystem::path& folder);
std::string nativePolicyJSON(const RoutingSettings& settings, bool directIPv6, const std::filesystem::path& folder);

// The same over caller-supplied sources.
RoutingNativePolicy nativePolicy(const RoutingSettings& settings, bool directIPv6, const PolicySources& sources);
std::string nativePolicyJSON(const RoutingSettings& settings, bool directIPv6, const PolicySources& sources);

}  // namespace RoutingCatalog

}  // namespace zavo
