// How the command line prints the app's state: the same texts the app
// shows, laid out for a terminal, or as JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "zavo/app/mac_connection_state.hpp"
#include "zavo/app/protection_check.hpp"
#include "zavo/app/route_explainer.hpp"
#include "zavo/app/system_extension_controller.hpp"

namespace zavo::cli {

// Binary (1024-based) units, Russian style: "0 байт", "1,5 КБ".
std::string formatBytes(std::uint64_t bytes);
// "ч:мм:сс" of a connection's age.
std::string formatDuration(std::chrono::seconds age);

std::string statusText(const std::string& statusTitle, const app::MacConnectionState& state, app::TimePoint now);
nlohmann::json statusJSON(const std::string& statusTitle, const app::MacConnectionState& state, app::TimePoint now);

std::string routingText(const app::MacConnectionState& state);
nlohmann::json routingJSON(const app::MacConnectionState& state);

std::string explanationText(const std::string& target, const app::RouteExplanation& explanation);
nlohmann::json explanationJSON(const std::string& target, const app::RouteExplanation& explanation);

// The self-check: one line per check with its verdict, or JSON
// {"passed":bool,"checks":[{id,title,verdict,detail}]}.
std::string protectionText(const std::vector<app::ProtectionCheckResult>& results);
nlohmann::json protectionJSON(const std::vector<app::ProtectionCheckResult>& results);

// The setup card's title and instructions for a phase.
std::string setupCardText(const app::SystemExtensionController::Phase& phase, bool importing);

}  // namespace zavo::cli
