// Normalisation and matching of the site names a user types on the routing
// screen. The app and the service process both link this, so a name is
// accepted or refused the same way on both sides.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zavo::SiteDomain {

inline constexpr std::array<std::string_view, 2> acceptedSchemes{"http", "https"};
inline constexpr std::array<std::string_view, 7> reservedLastLabels{"local",   "localhost", "lan",  "internal",
                                                                    "test",    "invalid",   "onion"};

// Returns the lower-case ASCII host name the text names (an internationalised
// name comes back in its xn-- form). Throws RoutingValidationError
// (invalidDomain, or privateDomain for a reserved last label).
std::string normalize(std::string_view text);

// True when `host` equals `suffix` or lies below it, ignoring letter case.
bool matches(std::string_view host, std::string_view suffix);

}  // namespace zavo::SiteDomain
