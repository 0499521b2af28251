/*
 * Turns the user's routing choices into a RoutingChoice ready to save, or into an error text, and
 * words the saved state for display. A choice takes one of two forms: a full tunnel with routing
 * settings, or IP network rules with no routing settings. savedModeTitle relies on that difference
 * to tell which form was saved.
 */
#include "zavo/app/routing_choice.hpp"

#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo::app {

namespace {

std::string trimmed(std::string_view text) {
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    // Text made only of whitespace has no first character to cut from, so it becomes an empty
    // string.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Starts from a copy of the saved settings. Without services the saved selection stays, while an
// empty set clears it; sites are added to those already saved.
RoutingChoiceResult routingModeChoice(const std::optional<RoutingSettings>& saved, RoutingMode mode,
                                      const std::optional<std::set<std::string>>& services,
                                      const std::vector<std::string>& sites, bool bypassLocalNetworks) {
    try {
        RoutingSettings draft = saved.value_or(RoutingSettings::defaultSettings());
        draft.mode = mode;
        if (services) draft.services = *services;
        for (const auto& site : sites) {
            if (!trimmed(site).empty()) draft = draft.addingSite(trimmed(site));
        }
        // Validation comes after all the changes, so it judges the combined result. Other
        // exception types than the one caught below reach the caller.
        draft = draft.validated();
        SplitTunnelPolicy policy;
        // The tunnel has to take all traffic here, because the split is left to the routing
        // settings.
        policy.mode = SplitTunnelMode::fullVPN;
        policy.bypassLocalNetworks = bypassLocalNetworks;
        return RoutingChoice{policy, draft};
    } catch (const RoutingValidationError& error) {
        return error.errorDescription();
    }
}

// One line that fails to parse rejects the whole choice, so a partial list is not returned.
RoutingChoiceResult ipRulesChoice(SplitTunnelMode mode, const std::vector<std::string>& lines,
                                  bool bypassLocalNetworks) {
    try {
        SplitTunnelPolicy policy;
        policy.mode = mode;
        policy.bypassLocalNetworks = bypassLocalNetworks;
        for (const auto& line : lines) {
            // Skips only lines of zero length; a line of spaces still goes to the parser.
            if (line.empty()) continue;
            policy.selectedRoutes.push_back(CIDRRoute::parse(line));
        }
        return RoutingChoice{policy.validated(), std::nullopt};
    } catch (const RouteValidationError& error) {
        return error.errorDescription();
    }
}

// Splits UTF-8 text at LF, VT, FF, CR, U+0085, U+2028 and U+2029, and drops empty lines. In
// "a\r\nb" the CR ends "a", the LF then finds current empty and adds nothing, and the result is
// "a" and "b". Spaces within a line are kept.
std::vector<std::string> splitRouteLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (c >= 0x0a && c <= 0x0d) breakLength = 1;
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) breakLength = 2;
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
            breakLength = 3;
        if (breakLength) {
            if (!current.empty()) lines.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before the next line
            // is collected.
            current.clear();
            i += breakLength;
        } else {
            current.push_back(text[i]);
            ++i;
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::string savedModeTitle(const MacConnectionState& state) {
    // Routing settings take precedence: a choice made with them has the fullVPN route mode, which
    // would otherwise be shown as all traffic.
    if (state.routing) return std::string(title(state.routing->mode));
    switch (state.routeMode) {
    case SplitTunnelMode::fullVPN: return "Весь трафик";
    case SplitTunnelMode::includeOnly: return "Только выбранные IP-сети";
    case SplitTunnelMode::excludeSelected: return "Кроме выбранных IP-сетей";
    }
    return {};
}

std::string savedNotice(const MacConnectionState& state) {
    return "Сохранено: " + savedModeTitle(state) + ". Изменения применятся при следующем подключении.";
}

// Returns nothing when the route may be changed. An active tunnel is reported before a missing
// profile.
std::optional<std::string> routingHint(const MacConnectionState& state) {
    if (isActive(state.status)) return "Отключите VPN, чтобы изменить маршрут.";
    if (!state.isConfigured) return "Сначала добавьте профиль подключения.";
    return std::nullopt;
}

}  // namespace zavo::app
