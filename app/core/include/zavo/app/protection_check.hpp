// The self-check of the protection in place ("velkora doctor", the settings
// card "Проверить защиту"): pure checks over one snapshot of the system, so
// each verdict is tested by feeding snapshots; the gathering of a real
// snapshot is in protection_probe.hpp.
//
// Verdicts: pass, fail, or skipped when the check needs a tunnel and none is
// connected ("VPN не подключён"). Only an all-pass run counts as protected:
// a skipped check means the protection it looks for is not there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/app/mac_connection_state.hpp"
#include "zavo/app/route_explainer.hpp"
#include "zavo/app/system_state.hpp"
#include "zavo/netext/control_protocol.hpp"

namespace zavo::app {

// Asked of the system resolver while connected in modes smart and sites: the
// routing core rewrites every public answer into its synthetic ranges, so a
// synthetic address proves the core answered, not the network's resolver.
// A documentation name (RFC 2606): it resolves, and nothing connects to it.
inline constexpr std::string_view kCanaryName = "example.com";
// The name to ask: ZAVO_DOCTOR_CANARY when it holds a plain host name (a lab
// whose internet has no example.com), else kCanaryName.
std::string canaryName();
// Names the shipped catalog classifies: a foreign service and a Russian domain.
inline constexpr std::string_view kForeignProbeName = "youtube.com";
inline constexpr std::string_view kForeignProbeService = "youtube";
inline constexpr std::string_view kRussianProbeName = "yandex.ru";

struct NameProbe {
    std::string name;
    std::optional<RouteExplanation> explanation;
    std::string error;  // why explain gave nothing
};

struct CanaryLookup {
    bool asked = false;
    std::vector<std::string> addresses;
    std::string error;  // when the name did not resolve
    std::string name;   // the name asked for
};

struct ProtectionSnapshot {
    MacConnectionState state;
    double now = 0;  // seconds since 1970, for the handshake's age
    std::optional<netext::control::Diagnosis> diagnosis;
    std::string diagnosisError;  // when the service gave no diagnosis
    KernelNetwork network;
    ResolverState resolver;
    CanaryLookup canary;
    NameProbe foreignProbe;
    NameProbe russianProbe;
};

enum class CheckVerdict { pass, fail, skipped };

struct ProtectionCheckResult {
    std::string id;     // dns, ipv6, routes, guard, handshake, routing
    std::string title;  // in the app's language
    CheckVerdict verdict = CheckVerdict::fail;
    std::string detail;
    friend bool operator==(const ProtectionCheckResult&, const ProtectionCheckResult&) = default;
};

ProtectionCheckResult checkDNSPath(const ProtectionSnapshot& snapshot);
ProtectionCheckResult checkIPv6(const ProtectionSnapshot& snapshot);
ProtectionCheckResult checkRoutes(const ProtectionSnapshot& snapshot);
ProtectionCheckResult checkLeakGuard(const ProtectionSnapshot& snapshot);
ProtectionCheckResult checkHandshake(const ProtectionSnapshot& snapshot);
ProtectionCheckResult checkNameRouting(const ProtectionSnapshot& snapshot);

// Every check, in the order above.
std::vector<ProtectionCheckResult> runProtectionChecks(const ProtectionSnapshot& snapshot);
bool allPassed(const std::vector<ProtectionCheckResult>& results);

std::string_view verdictName(CheckVerdict verdict);   // "pass", "fail", "skipped"
std::string_view verdictTitle(CheckVerdict verdict);  // "пройдена", "не пройдена", "пропущена"

// What the saved choice should do with a probe name: through the VPN or not.
// Nothing for IP rules, which decide by address.
std::optional<bool> expectedViaVPN(const MacConnectionState& state, std::string_view name, bool foreign);

// Whether an address is one of the routing core's synthetic ones.
bool isSyntheticAddress(std::string_view address);

}  // namespace zavo::app
