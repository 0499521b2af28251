/*
 * Combines validated routing settings with the catalog into one policy, as a struct or as JSON
 * text. The overloads that take a folder, or no source at all, merely build a PolicySources and
 * pass it on, so the work happens in the nativePolicy that takes sources. There the settings are
 * validated, the catalog is loaded, services are picked by mode and their entries are merged
 * through sets into sorted lists. Both JSON writers share toJSON and differ in how they treat
 * bytes that are not UTF-8.
 */
#include "zavo/routing/native_policy.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace zavo {

namespace {

using OrderedJSON = nlohmann::ordered_json;

// ordered_json writes keys in insertion order, so the order of these assignments is the order of
// keys in the text.
OrderedJSON toJSON(const RoutingNativePolicy& policy) {
    OrderedJSON document;
    document["mode"] = policy.mode;
    document["vpnDomains"] = policy.vpnDomains;
    document["vpnExactDomains"] = policy.vpnExactDomains;
    document["vpnPatterns"] = policy.vpnPatterns;
    document["vpnCIDRs"] = policy.vpnCIDRs;
    document["directDomains"] = policy.directDomains;
    document["ruCIDRs"] = policy.ruCIDRs;
    document["directIPv6"] = policy.directIPv6;
    return document;
}

// False for a missing key, a value that is not an array or an element that is not a string. By
// then `out` may be partly filled, so the caller has to drop the policy on false. An empty array
// is accepted.
bool readStrings(const nlohmann::json& document, const char* key, std::vector<std::string>& out) {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_array()) return false;
    out.reserve(found->size());
    for (const auto& element : *found) {
        if (!element.is_string()) return false;
        out.push_back(element.get<std::string>());
    }
    return true;
}

void insertAll(std::set<std::string>& set, const std::vector<std::string>& values) {
    set.insert(values.begin(), values.end());
}

// Empties the set it is given. Iterating a set yields const strings that could only be copied;
// extract() takes the node out, so its string can be moved.
std::vector<std::string> sortedList(std::set<std::string>&& set) {
    // std::string orders by unsigned bytes, which for UTF-8 is the order of
    // Unicode scalar values.
    std::vector<std::string> list;
    list.reserve(set.size());
    while (!set.empty()) list.push_back(std::move(set.extract(set.begin()).value()));
    return list;
}

// The folder is captured by value, so the sources do not depend on the caller's path staying
// alive. Nothing is read until one of them is called.
RoutingCatalog::PolicySources sourcesIn(const std::filesystem::path& folder) {
    return {[folder] { return RoutingCatalog::load(folder); },
            [folder] { return RoutingCatalog::russianNetworks(folder); }};
}

RoutingCatalog::PolicySources processSources() {
    return {[] { return RoutingCatalog::load(); }, [] { return RoutingCatalog::russianNetworks(); }};
}

}  // namespace

std::string RoutingNativePolicy::encodeJSON() const {
    return toJSON(*this).dump(-1, ' ', false, OrderedJSON::error_handler_t::replace);
}

// The last parse argument turns exceptions off, so malformed text comes back as a discarded value.
// The mode is only checked to be a string: an unknown mode name still decodes.
std::optional<RoutingNativePolicy> RoutingNativePolicy::decodeJSON(std::string_view json) {
    const auto document = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    RoutingNativePolicy policy;
    const auto mode = document.find("mode");
    if (mode == document.end() || !mode->is_string()) return std::nullopt;
    policy.mode = mode->get<std::string>();
    if (!readStrings(document, "vpnDomains", policy.vpnDomains) ||
        !readStrings(document, "vpnExactDomains", policy.vpnExactDomains) ||
        !readStrings(document, "vpnPatterns", policy.vpnPatterns) ||
        !readStrings(document, "vpnCIDRs", policy.vpnCIDRs) ||
        !readStrings(document, "directDomains", policy.directDomains) ||
        !readStrings(document, "ruCIDRs", policy.ruCIDRs)) {
        return std::nullopt;
    }
    const auto directIPv6 = document.find("directIPv6");
    if (directIPv6 == document.end() || !directIPv6->is_boolean()) return std::nullopt;
    policy.directIPv6 = directIPv6->get<bool>();
    return policy;
}

namespace RoutingCatalog {

RoutingNativePolicy nativePolicy(const RoutingSettings& input, bool directIPv6, const PolicySources& sources) {
    // Runs before the sources are called, so broken settings are reported even when the catalog
    // could not be loaded. Site names below are the normalised ones.
    const RoutingSettings settings = input.validated();
    RoutingCatalogDocument catalog = sources.services();

    // Sets drop repeats across services and typed sites: if two services both list example.com,
    // the policy holds it once.
    std::set<std::string> domains;
    std::set<std::string> exactDomains;
    std::set<std::string> patterns;
    std::set<std::string> cidrs;
    for (const auto& service : catalog.services) {
        // Mode smart routes every known service through the VPN; the
        // selection only matters in the other two modes.
        const bool taken = settings.mode == RoutingMode::smart || settings.services.count(service.id) != 0;
        if (!taken) continue;
        insertAll(domains, service.domains);
        insertAll(exactDomains, service.exactDomains);
        insertAll(patterns, service.patterns);
        insertAll(cidrs, service.cidrs);
    }

    RoutingNativePolicy policy;
    switch (settings.mode) {
        case RoutingMode::smart:
            // Called in this case alone, so a damaged network snapshot does not stop the other two
            // modes from compiling.
            policy.ruCIDRs = sources.russianNetworks().cidrs;
            break;
        // The selected services were still collected above; typed sites are left out here, as in
        // mode smart.
        case RoutingMode::full:
            break;
        case RoutingMode::sites:
            for (const auto& site : settings.customSites) {
                // A disabled site stays in the settings but not in the policy. Enabled ones join
                // the suffix names, so wikipedia.org also covers en.wikipedia.org.
                if (site.enabled) domains.insert(site.domain);
            }
            break;
    }

    policy.mode = std::string(rawValue(settings.mode));
    policy.vpnDomains = sortedList(std::move(domains));
    policy.vpnExactDomains = sortedList(std::move(exactDomains));
    policy.vpnPatterns = sortedList(std::move(patterns));
    policy.vpnCIDRs = sortedList(std::move(cidrs));
    // Last use of the catalog, hence the move. This list bypasses the sets and keeps its order and
    // repeats.
    policy.directDomains = std::move(catalog.directDomains);
    policy.directIPv6 = directIPv6;
    return policy;
}

std::string nativePolicyJSON(const RoutingSettings& settings, bool directIPv6, const PolicySources& sources) {
    // Kept outside the try block, so validation and catalog errors reach the caller unchanged;
    // only a failure to write the text becomes "generated-policy".
    const RoutingNativePolicy policy = nativePolicy(settings, directIPv6, sources);
    try {
        // Strict writing: text that is not UTF-8 must not reach the core
        // silently altered.
        return toJSON(policy).dump();
    } catch (const nlohmann::json::exception&) {
        throw RoutingCatalogError::invalidResource("generated-policy");
    }
}

RoutingNativePolicy nativePolicy(const RoutingSettings& settings, bool directIPv6) {
    return nativePolicy(settings, directIPv6, processSources());
}

std::string nativePolicyJSON(const RoutingSettings& settings, bool directIPv6) {
    return nativePolicyJSON(settings, directIPv6, processSources());
}

RoutingNativePolicy nativePolicy(const RoutingSettings& settings, bool directIPv6, const std::filesystem::path& folder) {
    return nativePolicy(settings, directIPv6, sourcesIn(folder));
}

std::string nativePolicyJSON(const RoutingSettings& settings, bool directIPv6, const std::filesystem::path& folder) {
    return nativePolicyJSON(settings, directIPv6, sourcesIn(folder));
}

}  // namespace RoutingCatalog

}  // namespace zavo
