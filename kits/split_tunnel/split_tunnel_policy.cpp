/*
 * Turns a split-tunnel choice into lists of included and excluded routes, and stores that choice
 * as JSON. Decoding checks only the shape of the document, so a decoded policy may hold routes
 * that are not networks at all; validated() is the step that refuses or normalises them. compile()
 * checks nothing and copies the selected routes as they stand, so run validated() first. Both
 * return new values and leave the policy they were given unchanged.
 */
#include "zavo/split_tunnel/split_tunnel_policy.hpp"

#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace zavo {

namespace {

// Keeps the first occurrence of every route, in order.
std::vector<CIDRRoute> withoutRepeats(const std::vector<CIDRRoute>& routes) {
    std::unordered_set<CIDRRoute> seen;
    std::vector<CIDRRoute> result;
    result.reserve(routes.size());
    for (const auto& route : routes) {
        // second is true only when the route was not yet in the set. Routes compare by exact text
        // and length, so two spellings of one network merge only if they were normalised before.
        if (seen.insert(route).second) result.push_back(route);
    }
    return result;
}

std::vector<CIDRRoute> defaultRoutes() {
    // The /0 network of each family matches every address of that family.
    return {CIDRRoute{std::string(CIDRRoute::defaultIPv4), 0}, CIDRRoute{std::string(CIDRRoute::defaultIPv6), 0}};
}

// A route's prefix length as stored. Any JSON integer that a 64-bit signed
// integer holds is readable; values beyond `int` are pinned to its ends, which
// keeps them out of range so that validated() still refuses them.
std::optional<int> readPrefixLength(const nlohmann::json& value) {
    // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
    // reading a large one as int64_t would turn it negative.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        // 4294967304 is 2^32 + 8, so a plain cast would yield a believable 8; pinning gives
        // INT_MAX instead.
        if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
        return static_cast<int>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        return static_cast<int>(v);
    }
    // Floating-point literals end here too, so 8.0 is refused like a string or null.
    return std::nullopt;
}

std::optional<CIDRRoute> readRoute(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto address = object.find("address");
    const auto length = object.find("prefixLength");
    if (address == object.end() || length == object.end()) return std::nullopt;
    if (!address->is_string()) return std::nullopt;
    const auto prefixLength = readPrefixLength(*length);
    if (!prefixLength) return std::nullopt;
    return CIDRRoute{address->get<std::string>(), *prefixLength};
}

}  // namespace

// These names are the stored form of a mode; changing one makes policies saved under the old name
// unreadable.
std::string_view rawValue(SplitTunnelMode mode) {
    switch (mode) {
        case SplitTunnelMode::fullVPN: return "fullVPN";
        case SplitTunnelMode::includeOnly: return "includeOnly";
        case SplitTunnelMode::excludeSelected: return "excludeSelected";
    }
    return "";
}

std::optional<SplitTunnelMode> splitTunnelModeFromRawValue(std::string_view raw) {
    for (const auto mode : allSplitTunnelModes()) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

const std::array<SplitTunnelMode, 3>& allSplitTunnelModes() {
    static constexpr std::array<SplitTunnelMode, 3> modes{SplitTunnelMode::fullVPN, SplitTunnelMode::includeOnly,
                                                          SplitTunnelMode::excludeSelected};
    return modes;
}

SplitTunnelPolicy SplitTunnelPolicy::defaultPolicy() { return SplitTunnelPolicy{SplitTunnelMode::fullVPN, {}, true}; }

SplitTunnelPolicy SplitTunnelPolicy::validated() const {
    // Counts routes before parsing and before repeats are dropped, so too many copies of a single
    // network are refused as well, in every mode.
    if (selectedRoutes.size() > maximumRouteCount) throw RouteValidationError::tooManyRoutes();
    if (mode != SplitTunnelMode::fullVPN && selectedRoutes.empty()) throw RouteValidationError::emptySelection();

    // Re-reading the text form normalises routes stored in a non-canonical
    // form; even a full-VPN policy must hold only well-formed routes.
    std::vector<CIDRRoute> normalised;
    normalised.reserve(selectedRoutes.size());
    for (const auto& route : selectedRoutes) normalised.push_back(CIDRRoute::parse(route.description()));

    SplitTunnelPolicy result{mode, {}, bypassLocalNetworks};
    if (mode != SplitTunnelMode::fullVPN) result.selectedRoutes = withoutRepeats(normalised);
    return result;
}

std::string SplitTunnelPolicy::encodeJSON() const {
    // Starting from an explicit array makes an empty selection encode as [] and not as null, which
    // decodeJSON() refuses.
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    for (const auto& route : selectedRoutes) {
        nlohmann::ordered_json object;
        object["address"] = route.address;
        object["prefixLength"] = route.prefixLength;
        routes.push_back(std::move(object));
    }
    nlohmann::ordered_json document;
    document["mode"] = std::string(rawValue(mode));
    document["selectedRoutes"] = std::move(routes);
    document["bypassLocalNetworks"] = bypassLocalNetworks;
    // A member-wise built route may hold bytes that are not UTF-8; replacing
    // them keeps encoding total instead of throwing (validated() refuses such
    // routes anyway).
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SplitTunnelPolicy> SplitTunnelPolicy::decodeJSON(std::string_view json) {
    // With exceptions off, a syntax error yields a discarded value, which fails the object test
    // below.
    const auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;

    const auto modeValue = document.find("mode");
    const auto routesValue = document.find("selectedRoutes");
    const auto bypassValue = document.find("bypassLocalNetworks");
    if (modeValue == document.end() || routesValue == document.end() || bypassValue == document.end()) {
        return std::nullopt;
    }
    if (!modeValue->is_string() || !routesValue->is_array() || !bypassValue->is_boolean()) return std::nullopt;

    const auto mode = splitTunnelModeFromRawValue(modeValue->get_ref<const std::string&>());
    if (!mode) return std::nullopt;

    SplitTunnelPolicy policy{*mode, {}, bypassValue->get<bool>()};
    policy.selectedRoutes.reserve(routesValue->size());
    for (const auto& object : *routesValue) {
        auto route = readRoute(object);
        // One unreadable route refuses the whole policy, so a selection is never silently
        // shortened.
        if (!route) return std::nullopt;
        policy.selectedRoutes.push_back(std::move(*route));
    }
    return policy;
}

namespace SplitTunnelCompiler {

CompiledRoutePolicy compile(const SplitTunnelPolicy& policy) {
    const std::vector<CIDRRoute> local =
        policy.bypassLocalNetworks ? CIDRRoute::commonLocalNetworks() : std::vector<CIDRRoute>{};
    switch (policy.mode) {
        case SplitTunnelMode::fullVPN:
            return CompiledRoutePolicy{defaultRoutes(), local};
        case SplitTunnelMode::includeOnly:
            return CompiledRoutePolicy{policy.selectedRoutes, local};
        case SplitTunnelMode::excludeSelected: {
            std::vector<CIDRRoute> excluded = policy.selectedRoutes;
            // Selected routes go first, so a network that is also local keeps its selected
            // position and the local copy is dropped.
            excluded.insert(excluded.end(), local.begin(), local.end());
            return CompiledRoutePolicy{defaultRoutes(), withoutRepeats(excluded)};
        }
    }
    return CompiledRoutePolicy{};
}

}  // namespace SplitTunnelCompiler

}  // namespace zavo
