/*
 * Turns snapshots of connection state, routing choices and check results into terminal text or
 * JSON. The functions are free and keep no state: the caller takes the state and passes `now` in,
 * so one report uses one clock reading throughout. Text output goes through formatBytes and
 * formatDuration, while JSON keeps raw numbers and marks absent values with null. Wording comes
 * mainly from the app layer; the labels, separators and line order are set here.
 */
#include "output.hpp"

#include <cinttypes>
#include <cstdio>

#include "zavo/app/routing_choice.hpp"
#include "zavo/app/setup_card.hpp"

namespace zavo::cli {

using app::MacConnectionState;
using netext::VPNStatus;

// Picks the largest unit that leaves a value of at least 1, then shows one decimal below 10 and
// none above. 1536 gives 1.5 and "1,5 КБ"; 10240 gives "10 КБ".
std::string formatBytes(std::uint64_t bytes) {
    // Counters are unsigned; they are shown clamped to the signed range.
    if (bytes > static_cast<std::uint64_t>(INT64_MAX)) bytes = static_cast<std::uint64_t>(INT64_MAX);
    // Whole bytes get no decimals, so they never enter the floating-point path below.
    if (bytes < 1024) return std::to_string(bytes) + " байт";
    static const char* units[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"};
    // The first division is done here, so unit 0 already means КБ.
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The bound on `unit` keeps the index inside the six-entry table. The clamped maximum is about
    // 2^63: 2^53 after the first division, 2^3 after five more, so it ends as "8,0 ЭБ" at index 5.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f" : "%.0f", value);
    std::string number = text;
    // The decimal point becomes a comma here instead of through the process locale, which stays
    // untouched.
    for (auto& c : number)
        if (c == '.') c = ',';
    return number + " " + units[unit];
}

// Hours are neither padded nor wrapped into days: 100 s gives "0:01:40" and 90000 s gives
// "25:00:00". A negative age, possible when the clock steps back, is shown as zero.
std::string formatDuration(std::chrono::seconds age) {
    const long long total = std::max<long long>(0, age.count());
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
    return text;
}

namespace {

// A dash stands for counters that are not known, which differs from a known zero, shown as "0
// байт".
std::string statisticsValue(const std::optional<TunnelStatistics>& statistics, bool received) {
    if (!statistics) return "—";
    return formatBytes(received ? statistics->receivedBytes : statistics->sentBytes);
}

// Fractional seconds, the same scale as `lastHandshake`, so the two can be subtracted directly.
double secondsSince1970(app::TimePoint time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

// One line per fact. The connection time and handshake lines are left out when their value is
// absent, while the two traffic lines stay and show a dash.
std::string statusText(const std::string& statusTitle, const MacConnectionState& state, app::TimePoint now) {
    const auto presentation = state.presentation(now);
    std::string out = statusTitle + "\n";
    out += presentation.title + ". " + presentation.detail + "\n";
    out += "Сервер: " + state.endpoint + "\n";
    out += "Режим подключения: " + app::savedModeTitle(state) + ". " + state.routeDetail() + "\n";
    out += "Транспорт: AmneziaWG\n";
    if (state.connectedDate)
        out += "Время подключения: " +
               formatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *state.connectedDate)) + "\n";
    out += "Получено: " + statisticsValue(state.statistics, true) + "\n";
    out += "Отправлено: " + statisticsValue(state.statistics, false) + "\n";
    // The outer test must come first: the handshake lives inside the optional statistics.
    if (state.statistics && state.statistics->lastHandshake) {
        const double age = secondsSince1970(now) - *state.statistics->lastHandshake;
        // The cast drops the fraction, so 50.9 s reads as 50; formatDuration turns a handshake
        // time ahead of `now` into zero.
        out += "Последнее рукопожатие: " + formatDuration(std::chrono::seconds(static_cast<long long>(age))) + " назад\n";
    }
    return out;
}

// The set of keys is fixed. Optional values start as null and are overwritten below, so a consumer
// can read a key without testing whether it exists.
nlohmann::json statusJSON(const std::string& statusTitle, const MacConnectionState& state, app::TimePoint now) {
    const auto presentation = state.presentation(now);
    nlohmann::json out = {
        {"status", static_cast<int>(state.status)},
        {"statusTitle", statusTitle},
        {"isConfigured", state.isConfigured},
        {"isWorking", state.isWorking},
        {"title", presentation.title},
        {"detail", presentation.detail},
        {"actionLabel", presentation.actionLabel},
        {"endpoint", state.endpoint},
        {"routeDetail", state.routeDetail()},
        {"connectedDate", nullptr},
        {"connectedSeconds", nullptr},
        {"receivedBytes", nullptr},
        {"sentBytes", nullptr},
        {"lastHandshake", nullptr},
    };
    if (state.connectedDate) {
        out["connectedDate"] = secondsSince1970(*state.connectedDate);
        out["connectedSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(now - *state.connectedDate).count();
    }
    if (state.statistics) {
        // Counters go out as exact unsigned numbers, without the clamping and rounding that
        // formatBytes applies.
        out["receivedBytes"] = state.statistics->receivedBytes;
        out["sentBytes"] = state.statistics->sentBytes;
        if (state.statistics->lastHandshake) out["lastHandshake"] = *state.statistics->lastHandshake;
    }
    return out;
}

std::string routingText(const MacConnectionState& state) {
    std::string out = app::savedNotice(state) + "\n" + state.routeDetail() + "\n";
    // Services and custom sites are listed just for the sites mode; in other modes the two heading
    // lines would describe nothing in force. Disabled sites stay in the list with a mark, since
    // they are still saved.
    if (state.routing && state.routing->mode == RoutingMode::sites) {
        out += "Сервисы через VPN:";
        for (const auto& id : state.routing->services) out += " " + id;
        out += "\nСвои сайты:";
        for (const auto& site : state.routing->customSites)
            out += " " + site.domain + (site.enabled ? "" : " (выключен)");
        out += "\n";
    }
    // Networks are printed when there is no routing choice to describe the policy, and not for the
    // full VPN mode, where no list applies.
    if (!state.routing && state.routeMode != SplitTunnelMode::fullVPN) {
        out += "IP-сети:\n";
        for (const auto& route : state.selectedRoutes) out += "  " + route.description() + "\n";
    }
    out += std::string("Локальная сеть напрямую: ") + (state.bypassLocalNetworks ? "да" : "нет") + "\n";
    if (auto hint = app::routingHint(state)) out += *hint + "\n";
    return out;
}

// Reports the split tunnel policy and, beside it, the routing choice, which stays null when none
// is saved.
nlohmann::json routingJSON(const MacConnectionState& state) {
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& route : state.selectedRoutes) routes.push_back(route.description());
    nlohmann::json out = {
        {"title", app::savedModeTitle(state)},
        {"routeDetail", state.routeDetail()},
        {"splitTunnelPolicy",
         {{"mode", std::string(rawValue(state.routeMode))},
          {"selectedRoutes", routes},
          {"bypassLocalNetworks", state.bypassLocalNetworks}}},
        {"routing", nullptr},
    };
    // The encoded text is parsed again so that it nests as an object rather than as a quoted
    // string.
    if (state.routing) out["routing"] = nlohmann::json::parse(state.routing->encodeJSON());
    return out;
}

std::string explanationText(const std::string& target, const app::RouteExplanation& explanation) {
    return target + ": " + (explanation.viaVPN ? "через VPN" : "напрямую") + " — " + explanation.reason + "\n";
}

nlohmann::json explanationJSON(const std::string& target, const app::RouteExplanation& explanation) {
    return {{"target", target},
            {"viaVPN", explanation.viaVPN},
            {"route", explanation.viaVPN ? "vpn" : "direct"},
            {"reason", explanation.reason},
            {"rule", explanation.rule}};
}

std::string protectionText(const std::vector<app::ProtectionCheckResult>& results) {
    std::string out;
    for (const auto& r : results) {
        // Pass and fail have their own marks; a verdict that is neither, such as skipped, gets the
        // dash.
        const char* mark = r.verdict == app::CheckVerdict::pass ? "✓" : r.verdict == app::CheckVerdict::fail ? "✗" : "–";
        out += std::string(mark) + " " + r.title + ": " + std::string(app::verdictTitle(r.verdict)) + " — " + r.detail +
               "\n";
    }
    out += app::allPassed(results) ? "Защита в порядке.\n" : "Защита не полная: см. проверки выше.\n";
    return out;
}

nlohmann::json protectionJSON(const std::vector<app::ProtectionCheckResult>& results) {
    nlohmann::json checks = nlohmann::json::array();
    for (const auto& r : results)
        checks.push_back({{"id", r.id}, {"title", r.title}, {"verdict", std::string(app::verdictName(r.verdict))},
                          {"detail", r.detail}});
    return {{"passed", app::allPassed(results)}, {"checks", checks}};
}

std::string setupCardText(const app::SystemExtensionController::Phase& phase, bool importing) {
    // The qualifier selects the app's function, which supplies the card, and not this one of the
    // same name.
    const auto card = app::setupCardText(phase, importing);
    std::string out = card.title + "\n" + card.instructions + "\n";
    if (!card.approvalNote.empty()) out += card.approvalNote + "\n";
    return out;
}

}  // namespace zavo::cli
