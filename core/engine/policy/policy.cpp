// Routing decisions over a parsed policy. Name rules are matched through hash
// sets: a rule d matches a name h when h == d or h ends with "." + d, that is
// when d equals h itself or the part of h after one of its dots. Probing those
// few suffixes gives the same answer as comparing h with every rule.
#include <re2/re2.h>

#include "zavo/engine/policy.hpp"

namespace zavo::engine {

namespace {

bool equalsOrBelow(std::string_view host, std::string_view rule) {
    if (host == rule)
        return true;
    return host.size() > rule.size() && host.ends_with(rule) && host[host.size() - rule.size() - 1] == '.';
}

}  // namespace

std::size_t Policy::StringHash::operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
}

bool Policy::matchesSuffixRule(const StringSet& rules, std::string_view host) {
    if (rules.empty())
        return false;
    if (rules.contains(host))
        return true;
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
        if (rules.contains(host.substr(dot + 1)))
            return true;
    }
    return false;
}

bool Policy::matchesPattern(std::string_view host) const {
    for (const auto& pattern : patterns) {
        if (RE2::PartialMatch(host, *pattern))
            return true;
    }
    return false;
}

bool Policy::selected(std::string_view host) const {
    return matchesSuffixRule(vpnDomainSet_, host) || vpnExactSet_.contains(host) || matchesPattern(host);
}

bool Policy::selectedLinear(std::string_view host) const {
    for (const std::string& rule : VPNDomains) {
        if (equalsOrBelow(host, rule))
            return true;
    }
    for (const std::string& rule : VPNExactDomains) {
        if (host == rule)
            return true;
    }
    return matchesPattern(host);
}

bool Policy::directByName(std::string_view host) const {
    return matchesSuffixRule(directDomainSet_, host);
}

bool Policy::directByNameLinear(std::string_view host) const {
    for (const std::string& rule : DirectDomains) {
        if (equalsOrBelow(host, rule))
            return true;
    }
    return false;
}

bool Policy::ViaVPN(std::string_view host, const std::optional<net::IPAddress>& ip) const {
    if (Mode == "full")
        return true;
    const std::string name = NormalizeHost(host);
    if (selected(name) || vpnIPs.contains(ip))
        return true;
    if (Mode == "sites")
        return false;
    if (directByName(name))
        return false;
    return !ruIPs.contains(ip);
}

bool Policy::ViaVPNLinear(std::string_view host, const std::optional<net::IPAddress>& ip) const {
    if (Mode == "full")
        return true;
    const std::string name = NormalizeHost(host);
    if (selectedLinear(name) || vpnIPs.contains(ip))
        return true;
    if (Mode == "sites")
        return false;
    if (directByNameLinear(name))
        return false;
    return !ruIPs.contains(ip);
}

}  // namespace zavo::engine
