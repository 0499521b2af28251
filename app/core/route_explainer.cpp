/*
 * Predicts whether a name or address goes through the VPN and gives the reason as text for the
 * user. explainRoute works from the outside in: first the tunnel's IP routes, then the routing
 * mode, then the compiled policy, and it returns at the first layer that settles the matter. Once
 * the policy has given its verdict, the remaining steps only look for the rule to show. The
 * helpers above it match names by domain suffix and addresses by prefix.
 */
#include "zavo/app/route_explainer.hpp"

#include <stdexcept>

#include "zavo/common/ip_address.hpp"
#include "zavo/engine/policy.hpp"
#include "zavo/routing/native_policy.hpp"
#include "zavo/routing/routing_catalog.hpp"

namespace zavo::app {

// The character before the suffix must be a dot, so that only whole labels match. For the rule
// "example.com", "a.example.com" has its dot at index 13 - 11 - 1 = 1 and matches, while
// "notexample.com" has a "t" at index 2 and does not. Case matters, so both sides must already be
// in the same form.
bool equalsOrBelow(std::string_view host, std::string_view rule) {
    if (host == rule) return true;
    return host.size() > rule.size() && host.ends_with(rule) && host[host.size() - rule.size() - 1] == '.';
}

namespace {

std::optional<std::string> containingPrefix(const std::vector<std::string>& cidrs,
                                            const net::IPAddress& address) {
    for (const auto& text : cidrs) {
        if (const auto prefix = net::IPPrefix::parse(text); prefix && prefix->contains(address)) return text;
    }
    return std::nullopt;
}

// Goes through each route's text form, so the rule shown to the user is that same text.
std::optional<std::string> containingRoute(const std::vector<CIDRRoute>& routes,
                                           const net::IPAddress& address) {
    return containingPrefix([&] {
        std::vector<std::string> texts;
        for (const auto& route : routes) texts.push_back(route.description());
        return texts;
    }(), address);
}

// The service of the current settings that lists `host` or `address`.
const RoutingService* deciding(const std::vector<RoutingService>& services, const RoutingSettings& settings,
                               std::string_view host, const std::optional<net::IPAddress>& address,
                               std::string& rule) {
    // The first selected service with a match wins, and within a service names are tried before
    // networks. The returned pointer points into services, so that vector must outlive it; rule is
    // written only on a match.
    for (const auto& service : services) {
        if (!settings.services.count(service.id)) continue;
        for (const auto& domain : service.domains)
            if (!host.empty() && equalsOrBelow(host, domain)) return rule = domain, &service;
        // These match the host itself but not the names below it, unlike the list above.
        for (const auto& domain : service.exactDomains)
            if (host == domain) return rule = domain, &service;
        if (address) {
            if (auto cidr = containingPrefix(service.cidrs, *address)) return rule = *cidr, &service;
        }
    }
    return nullptr;
}

}  // namespace

// Throws std::runtime_error when target is neither an address nor a usable host name. A
// resolvedAddress that does not parse is treated as if none was given.
RouteExplanation explainRoute(const MacConnectionState& state, const std::string& target,
                              const std::optional<std::string>& resolvedAddress,
                              const std::optional<std::filesystem::path>& catalogFolder) {
    RouteExplanation result;
    const auto literal = net::IPAddress::parse(target);
    result.isAddress = literal.has_value();
    // An address leaves host empty, and the name rules further down test for that to stay out of
    // the way.
    const std::string host = literal ? std::string() : engine::NormalizeHost(target);
    if (!literal && (host.empty() || host.find_first_of(" /\\@:") != std::string::npos))
        throw std::runtime_error("Укажите доменное имя или IP-адрес.");
    std::optional<net::IPAddress> address = literal;
    if (!address && resolvedAddress) address = net::IPAddress::parse(*resolvedAddress);

    // The tunnel's routes come first: what they leave outside never reaches
    // the routing core.
    const CompiledRoutePolicy routes = SplitTunnelCompiler::compile(
        SplitTunnelPolicy{state.routeMode, state.selectedRoutes, state.bypassLocalNetworks});
    if (address) {
        // Exclusions are tested before inclusions, so an address in both goes direct.
        if (auto rule = containingRoute(routes.excludedRoutes, *address)) {
            result.viaVPN = false;
            result.rule = *rule;
            // The excluded list can also hold networks the user did not pick, so the selected
            // routes are searched again to choose the wording.
            result.reason = state.routeMode == SplitTunnelMode::excludeSelected &&
                                    containingRoute(state.selectedRoutes, *address)
                                ? "сеть " + *rule + " выбрана для прямого доступа"
                                : "локальная сеть " + *rule + " идёт напрямую";
            return result;
        }
        if (state.routeMode == SplitTunnelMode::includeOnly) {
            auto rule = containingRoute(routes.includedRoutes, *address);
            result.viaVPN = rule.has_value();
            result.rule = rule.value_or("");
            result.reason = rule ? "сеть " + *rule + " выбрана для VPN" : "адрес не входит в выбранные IP-сети";
            return result;
        }
    } else if (state.routeMode == SplitTunnelMode::includeOnly || state.routeMode == SplitTunnelMode::excludeSelected) {
        // IP rules cannot judge a name without its address, so this is the mode's default for
        // unlisted addresses: through the VPN when selected networks are excluded, direct when
        // only they are included.
        result.viaVPN = state.routeMode == SplitTunnelMode::excludeSelected;
        result.reason = "решают правила IP-сетей по адресу, в который имя разрешится";
        return result;
    }

    const RoutingSettings settings = state.routing.value_or(RoutingSettings::defaultSettings());
    if (settings.mode == RoutingMode::full) {
        result.viaVPN = true;
        result.reason = "режим «Весь трафик»: весь интернет через VPN";
        return result;
    }

    // The policy and the service list below must come from the same catalog folder, or the reason
    // could name a rule the verdict did not use.
    const std::string document = catalogFolder ? RoutingCatalog::nativePolicyJSON(settings, false, *catalogFolder)
                                               : RoutingCatalog::nativePolicyJSON(settings, false);
    const auto policy = engine::ParsePolicy(document);
    // This is the final verdict; the code below sets only rule and reason.
    result.viaVPN = policy->ViaVPN(host, address);

    const auto services = catalogFolder ? RoutingCatalog::serviceInfos(*catalogFolder) : RoutingCatalog::serviceInfos();
    std::string rule;
    if (const RoutingService* service = deciding(services, settings, host, address, rule)) {
        result.rule = rule;
        result.reason = "сервис «" + service->title + "» (" + rule + ")";
        return result;
    }
    // Services were tried first, so a site that a selected service also lists is reported under
    // the service. Disabled sites are passed over.
    for (const auto& site : settings.customSites) {
        if (site.enabled && !host.empty() && equalsOrBelow(host, site.domain)) {
            result.rule = site.domain;
            result.reason = "свой сайт " + site.domain;
            return result;
        }
    }
    // The policy selects this host although no listed domain matched it, so there is no single
    // rule to show and rule stays empty.
    if (result.viaVPN && !host.empty() && policy->selected(host)) {
        result.reason = "правило-шаблон выбранного сервиса";
        return result;
    }
    if (settings.mode == RoutingMode::sites) {
        result.reason = "режим «По сайтам»: не входит в выбранные сервисы и сайты";
        return result;
    }
    // Full and sites modes have returned by now, so the Russian domains and networks are used to
    // explain the remaining mode only.
    for (const auto& domain : policy->DirectDomains) {
        if (!host.empty() && equalsOrBelow(host, domain)) {
            result.rule = domain;
            result.reason = "российский домен " + domain;
            return result;
        }
    }
    // With an address at hand the reason speaks of the address, even if target was a name.
    if (address) {
        if (auto cidr = containingPrefix(policy->RUCIDRs, *address)) {
            result.rule = *cidr;
            result.reason = "российская сеть " + *cidr;
            return result;
        }
        result.reason = "режим «Умный режим»: адрес вне российских сетей";
        return result;
    }
    result.reason = "режим «Умный режим»: имя не российское";
    return result;
}

}  // namespace zavo::app
