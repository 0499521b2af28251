/*
 * Checks a parsed profile in a fixed order: peer count, interface addresses, allowed IPs, DNS,
 * endpoint, then numbers. The first failure throws, and the configuration is not changed.
 * Comma-joined values are cut up by list, addresses go through the CIDR parser and the endpoint
 * through the URL parser. Failures end in one generic text, except that a malformed address or
 * allowed-IPs entry lets the route parser's own error through.
 */
#include "zavo/profile_import/mac_profile_validator.hpp"

#include <array>

#include "zavo/common/text.hpp"
#include "zavo/common/url.hpp"
#include "zavo/split_tunnel/cidr_route.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo {

namespace {

// A literal, so the noexcept what() can return it without allocating.
constexpr const char* unsupportedProfileText =
    "Нужен профиль AmneziaWG с одним сервером, IPv4-адресом интерфейса, DNS-сервером, AllowedIPs и Endpoint с "
    "портом.";

// Lower case, as the parser stores its keys. These values share the range 0 to 65535, and mtu gets
// a narrower check afterwards.
constexpr std::array<std::string_view, 9> numericInterfaceKeys{"listenport", "mtu", "jc", "jmin", "jmax",
                                                               "s1",         "s2",  "s3", "s4"};

[[noreturn]] void refuse() { throw MacProfileError::unsupportedProfile(); }

// Every entry must be CIDR text; the parser's own error reaches the caller.
std::vector<CIDRRoute> parseRoutes(const std::vector<std::string>& entries) {
    std::vector<CIDRRoute> routes;
    routes.reserve(entries.size());
    for (const auto& entry : entries) routes.push_back(CIDRRoute::parse(entry));
    return routes;
}

bool hasUsableDNSServer(const std::vector<std::string>& servers) {
    for (const auto& server : servers) {
        const bool ipv6 = server.find(':') != std::string::npos;
        try {
            CIDRRoute::parse(server + (ipv6 ? "/128" : "/32"));
            return true;
        } catch (const RouteValidationError&) {
            // A host name or a typo here is tolerated as long as a later entry is an address.
        }
    }
    return false;
}

bool isUsableEndpoint(const std::optional<std::string>& endpoint) {
    if (!endpoint || text::containsWhitespace(*endpoint)) return false;
    // After "udp://" any of these starts a path, a query or a fragment (or
    // breaks the URL), all of which are refused; deciding it here keeps the
    // URL parser to host and port only.
    if (endpoint->find_first_of("/?#") != std::string::npos) return false;
    // The scheme makes the parser read the text as an authority: "host:51820" gives host "host"
    // and port 51820.
    const auto components = url::parse("udp://" + *endpoint);
    if (!components) return false;
    if (!components->host || components->host->empty()) return false;
    const auto port = components->portNumber();
    if (!port || *port < 1) return false;
    // "user@host:51820" has a valid host and port but is refused here for its user part.
    return !components->user && !components->password && components->path.empty() && !components->query &&
           !components->fragment;
}

}  // namespace

std::string MacProfileError::errorDescription() const { return unsupportedProfileText; }

const char* MacProfileError::what() const noexcept { return unsupportedProfileText; }

namespace MacProfileValidator {

std::vector<std::string> list(const AWGQuickConfiguration::Section& section, const std::string& key) {
    std::vector<std::string> entries;
    const auto it = section.find(key);
    if (it == section.end()) return entries;
    // Repeated lines were joined with commas by the parser, so they give the same list as one line
    // with commas. "a, ,b" gives "a" and "b".
    for (const std::string_view piece : text::split(it->second, ',')) {
        const std::string_view trimmed = text::trimWhitespace(piece);
        if (!trimmed.empty()) entries.emplace_back(trimmed);
    }
    return entries;
}

void validate(const AWGQuickConfiguration& configuration) {
    // Has to come first: front() below needs a peer, and with exactly one the endpoint checked
    // later is that peer's.
    if (configuration.peers.size() != 1) refuse();
    const auto& interface = configuration.interface;
    const auto& peer = configuration.peers.front();

    const auto addresses = list(interface, "address");
    if (addresses.empty()) refuse();
    bool hasIPv4 = false;
    // All addresses are parsed before the loop looks for IPv4, so one malformed entry throws even
    // next to a good IPv4 address.
    for (const auto& route : parseRoutes(addresses)) hasIPv4 = hasIPv4 || route.address.find(':') == std::string::npos;
    if (!hasIPv4) refuse();

    const auto allowedIPs = list(peer, "allowedips");
    if (allowedIPs.empty()) refuse();
    // Called only for its exception; the routes are not needed.
    parseRoutes(allowedIPs);

    if (!hasUsableDNSServer(list(interface, "dns"))) refuse();

    if (!isUsableEndpoint(configuration.endpointDescription())) refuse();

    for (const auto key : numericInterfaceKeys) {
        // The section map compares plain strings, so the view has to become a string for the
        // lookup.
        const auto it = interface.find(std::string(key));
        if (it == interface.end()) continue;
        const auto value = text::parseSignedDecimal(it->second);
        if (!value || *value < 0 || *value > 65535) refuse();
    }
    // An MTU of 1000 passes the loop above and is refused here. An absent one is accepted.
    if (const auto it = interface.find("mtu"); it != interface.end() && !mtu(it->second)) refuse();
}

std::optional<int> mtu(std::string_view text) {
    const auto value = text::parseSignedDecimal(text);
    if (!value || *value < minimumMTU || *value > maximumMTU) return std::nullopt;
    // The range check above makes the narrowing lossless.
    return static_cast<int>(*value);
}

}  // namespace MacProfileValidator

}  // namespace zavo
