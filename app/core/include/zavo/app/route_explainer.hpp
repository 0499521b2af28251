// Which way the saved routing choice would send a name or an address, and
// why. The decision itself comes from the routing core's own policy code
// (the same document the service hands to the core); the reason names the
// rule, service, site or network that decided.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/app/mac_connection_state.hpp"

namespace zavo::app {

// Whether `host` is `rule` or a name below it ("a.b.example" below "b.example").
bool equalsOrBelow(std::string_view host, std::string_view rule);

struct RouteExplanation {
    bool viaVPN = true;
    std::string reason;     // in the app's language
    std::string rule;       // the deciding rule as written (domain, network), or empty
    bool isAddress = false;
    friend bool operator==(const RouteExplanation&, const RouteExplanation&) = default;
};

// Throws std::runtime_error with a user-facing text when the target is
// neither a name nor an address, or the routing catalog cannot be read.
// `resolvedAddress` is the address a name resolved to, when known: the core
// decides flows by both.
RouteExplanation explainRoute(const MacConnectionState& state, const std::string& target,
                              const std::optional<std::string>& resolvedAddress = std::nullopt,
                              const std::optional<std::filesystem::path>& catalogFolder = std::nullopt);

}  // namespace zavo::app
