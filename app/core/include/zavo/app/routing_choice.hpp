// The routing screen's save rules, shared by the desktop app and the
// command line: a routing mode with services and sites, or IP rules instead;
// and the texts that describe what is stored.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zavo/app/mac_connection_state.hpp"

namespace zavo::app {

struct RoutingChoice {
    SplitTunnelPolicy policy;
    std::optional<RoutingSettings> routing;
};

// The choice, or the user-facing description of the first failure.
using RoutingChoiceResult = std::variant<RoutingChoice, std::string>;

// A routing mode: the draft starts from the saved settings (or the
// defaults), `services` replaces the draft's services when given, each site
// is added as the site field would add it; the policy is full VPN with the
// local-network flag.
RoutingChoiceResult routingModeChoice(const std::optional<RoutingSettings>& saved, RoutingMode mode,
                                      const std::optional<std::set<std::string>>& services,
                                      const std::vector<std::string>& sites, bool bypassLocalNetworks);

// IP rules: each non-empty line a network; stored without routing settings.
RoutingChoiceResult ipRulesChoice(SplitTunnelMode mode, const std::vector<std::string>& lines,
                                  bool bypassLocalNetworks);

// Splits at line breaks as the routing screen's editor does (U+000A-U+000D,
// U+0085, U+2028, U+2029); empty lines are dropped.
std::vector<std::string> splitRouteLines(std::string_view text);

// "Умный режим", "Весь трафик", "По сайтам", or the IP-rule titles.
std::string savedModeTitle(const MacConnectionState& state);
// The notice over the routing editor.
std::string savedNotice(const MacConnectionState& state);
// Why the routing cannot be changed now, if it cannot.
std::optional<std::string> routingHint(const MacConnectionState& state);

inline constexpr std::string_view routingSavedText = "Маршрутизация сохранена. Можно подключаться.";

}  // namespace zavo::app
