/*
 * Turns one ProtectionSnapshot, gathered beforehand, into pass, fail or skipped verdicts with a
 * Russian explanation for the user. The checks take their facts from that snapshot and share no
 * state, so runProtectionChecks fixes only the order of the list. They compare two accounts of the
 * same thing: what the service recorded as applied against what the kernel or resolver shows, or
 * the saved routing choice against the way explained for two probe names. Without a connection the
 * DNS, IPv6, route and handshake checks are skipped, while the leak guard and name routing are
 * still judged.
 */
#include "zavo/app/protection_check.hpp"
#include "zavo/app/route_explainer.hpp"

#include <algorithm>
#include <cstdlib>

#include <netinet/in.h>

#include <algorithm>

#include "zavo/common/ip_address.hpp"
#include "zavo/netext/system/applied_record.hpp"

namespace zavo::app {

namespace {

namespace sys = netext::system;
using netext::VPNStatus;

constexpr std::string_view notConnected = "VPN не подключён";

ProtectionCheckResult result(std::string id, std::string title, CheckVerdict verdict, std::string detail) {
    return {std::move(id), std::move(title), verdict, std::move(detail)};
}

// Reasserting counts as connected, so a tunnel that is re-establishing itself is still held to its
// routes, rules and DNS instead of being skipped.
bool isConnected(const ProtectionSnapshot& s) {
    return s.state.status == VPNStatus::connected || s.state.status == VPNStatus::reasserting;
}

// An empty result doesn't tell a missing diagnosis from a diagnosis without a record. A caller
// that needs different texts for the two looks at s.diagnosis itself, as checkDNSPath does.
std::optional<sys::AppliedRecord> recordOf(const ProtectionSnapshot& s) {
    if (!s.diagnosis || !s.diagnosis->settingsRecord) return std::nullopt;
    return sys::decodeRecord(*s.diagnosis->settingsRecord);
}

// Compares parsed values, not text, so two spellings of one IPv6 network match. Text that doesn't
// parse matches nothing, not even an identical string.
bool samePrefix(const std::string& a, const std::string& b) {
    const auto x = net::IPPrefix::parse(a);
    const auto y = net::IPPrefix::parse(b);
    return x && y && *x == *y;
}

bool isDefault(const KernelRoute& route) { return route.destination == "0.0.0.0/0" || route.destination == "::/0"; }

// The TUN the tunnel's settings went to: the record names it; without one,
// the TUN link our table routes through.
int tunnelIndex(const ProtectionSnapshot& s, const std::optional<sys::AppliedRecord>& record) {
    // Index 0 means that no TUN is known, both in the record and in this function's result.
    // Callers must treat it as unknown and not as a link to compare with.
    if (record && record->tunIndex) return record->tunIndex;
    for (const auto& route : s.network.routes) {
        if (route.table != sys::kTunnelRoutingTable || route.type != "unicast") continue;
        if (const auto* link = s.network.link(route.interfaceIndex); link && link->kind == "tun") return link->index;
    }
    return 0;
}

// Saved routing settings take precedence: routeMode decides only when they are absent, and full
// VPN isn't an IP-rule mode.
bool usesIPRules(const MacConnectionState& state) {
    return !state.routing && state.routeMode != SplitTunnelMode::fullVPN;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string typeText(sys::RouteType type) {
    switch (type) {
    case sys::RouteType::unicast: return "unicast";
    case sys::RouteType::throwRoute: return "throw";
    case sys::RouteType::unreachable: return "unreachable";
    }
    return "unicast";
}

// Looks for a kernel route with the recorded table, type and destination. The destination is
// reduced to its network address first, so host bits in the record can't cause a mismatch. The
// interface is compared for unicast alone, because throw and unreachable routes don't forward
// through a link.
bool hasRoute(const KernelNetwork& network, const sys::RecordedRoute& recorded) {
    const auto entry = recorded.entry();
    const std::string destination = entry.destination.network().address.text() + "/" +
                                    std::to_string(entry.destination.length);
    return std::any_of(network.routes.begin(), network.routes.end(), [&](const KernelRoute& route) {
        return route.table == entry.table && route.type == typeText(entry.type) &&
               samePrefix(route.destination, destination) &&
               (entry.type != sys::RouteType::unicast || route.interfaceIndex == entry.interfaceIndex);
    });
}

// Every selector must agree, the mark and inversion included, since a rule differing in one of
// them would catch other traffic. Recorded rules are table lookups, so a kernel rule with another
// action never matches.
bool hasRule(const KernelNetwork& network, const sys::RecordedRule& recorded) {
    const auto entry = recorded.entry();
    return std::any_of(network.rules.begin(), network.rules.end(), [&](const KernelRule& rule) {
        if (rule.family != entry.family || rule.priority != entry.priority || rule.table != entry.table ||
            rule.fwmark != entry.fwmark || rule.invert != entry.invert || rule.action != "lookup") {
            return false;
        }
        // A recorded rule without a destination applies to all addresses, so a kernel rule
        // narrowed to some network must not stand in for it.
        if (!entry.destination) return rule.destination.empty();
        return samePrefix(rule.destination, entry.destination->address.text() + "/" +
                                                std::to_string(entry.destination->length));
    });
}

// A looser test than hasRule: family, priority, table and action are enough. It serves where only
// the presence of the rule leading to the tunnel's table matters, with or without a record.
bool hasTunnelRule(const KernelNetwork& network, int family) {
    return std::any_of(network.rules.begin(), network.rules.end(), [&](const KernelRule& rule) {
        return rule.family == family && rule.priority == sys::kTunnelRulePriority &&
               rule.table == sys::kTunnelRoutingTable && rule.action == "lookup";
    });
}


}  // namespace

bool isSyntheticAddress(std::string_view address) {
    const auto parsed = net::IPAddress::parse(address);
    if (!parsed) return false;
    // Parsed once, on the first call. Both literals are valid prefixes, which is why they are
    // dereferenced below without a test.
    static const auto v4 = net::IPPrefix::parse("198.18.0.0/15");
    static const auto v6 = net::IPPrefix::parse("fd7a:115c:a1e0::/48");
    return v4->contains(*parsed) || v6->contains(*parsed);
}

std::string canaryName() {
    const char* set = std::getenv("ZAVO_DOCTOR_CANARY");
    const std::string_view name = set ? set : "";
    // The override is used only if it looks like a plain host name: letters, digits, hyphens and
    // dots, no leading dot or hyphen, and at most 253 characters, the longest DNS name in text
    // form. Otherwise, or when the variable is unset, the built-in name is used.
    const bool plain = !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '.';
                       });
    return std::string(plain ? name : kCanaryName);
}

ProtectionCheckResult checkDNSPath(const ProtectionSnapshot& s) {
    const std::string id = "dns", title = "Имена разрешает VPN";
    const std::string canary = s.canary.name.empty() ? std::string(kCanaryName) : s.canary.name;
    if (!isConnected(s)) return result(id, title, CheckVerdict::skipped, std::string(notConnected));
    // With a mode other than full, the core answers names itself and a made-up address is the
    // proof. In full mode or under IP rules there is no such address, so the configured servers
    // are compared further down.
    const bool coreAnswers = s.state.routing && s.state.routing->mode != RoutingMode::full;
    if (coreAnswers) {
        if (!s.canary.asked) return result(id, title, CheckVerdict::fail, "имя " + canary + " не проверено");
        if (s.canary.addresses.empty())
            return result(id, title, CheckVerdict::fail,
                          "имя " + canary + " не разрешилось" +
                              (s.canary.error.empty() ? "" : ": " + s.canary.error));
        // One made-up address is enough to pass, since an ordinary resolver wouldn't return one
        // for this name. If none is found, the detail lists all the answers received.
        for (const auto& address : s.canary.addresses)
            if (isSyntheticAddress(address))
                return result(id, title, CheckVerdict::pass, "ответ на " + canary + " дал VPN (" + address + ")");
        return result(id, title, CheckVerdict::fail,
                      "на " + canary + " ответил не VPN, а резолвер сети (" + joined(s.canary.addresses) + ")");
    }

    // Full VPN and IP rules: the system must ask the tunnel's own servers.
    const auto record = recordOf(s);
    // Without a record there is nothing to compare the resolver with, so the check fails instead
    // of guessing. The detail separates a service that answered without a record from one that
    // gave no diagnosis.
    if (!record) {
        return result(id, title, CheckVerdict::fail,
                      s.diagnosis ? "служба не сообщила, какие DNS-серверы она применила"
                                  : s.diagnosisError);
    }
    const auto inUse = s.resolver.nameservers();
    if (record->resolvConf) {
        const auto written = parseNameservers(record->resolvConf->written);
        if (!s.resolver.resolvConf) return result(id, title, CheckVerdict::fail, "файл резолвера не читается");
        // The lists must be equal in order as well as content: the system tries servers in file
        // order, so the same two servers swapped count as a change. An empty written list fails
        // too, even when the file is also empty.
        if (written.empty() || inUse != written)
            return result(id, title, CheckVerdict::fail,
                          "в " + record->resolvConf->path + " серверы " + (inUse.empty() ? "не указаны" : joined(inUse)) +
                              ", а VPN задал " + (written.empty() ? "никаких" : joined(written)));
        return result(id, title, CheckVerdict::pass, "система спрашивает DNS-серверы VPN (" + joined(inUse) + ")");
    }
    if (record->resolved) {
        if (!s.resolver.resolvedServers)
            return result(id, title, CheckVerdict::fail, "systemd-resolved не отвечает");
        const auto tunnel = s.resolver.resolvedServersOf(record->resolved->interfaceIndex);
        if (tunnel.empty())
            return result(id, title, CheckVerdict::fail, "у интерфейса VPN в systemd-resolved нет DNS-серверов");
        for (const auto& server : inUse) {
            const bool stub = server == "127.0.0.53" || server == "127.0.0.54";
            if (!stub && std::find(tunnel.begin(), tunnel.end(), server) == tunnel.end())
                return result(id, title, CheckVerdict::fail,
                              "/etc/resolv.conf направляет запросы мимо systemd-resolved (" + server + ")");
        }
        return result(id, title, CheckVerdict::pass, "systemd-resolved спрашивает DNS-серверы VPN (" + joined(tunnel) + ")");
    }
    return result(id, title, CheckVerdict::fail, "служба не задала DNS-серверы VPN");
}

ProtectionCheckResult checkIPv6(const ProtectionSnapshot& s) {
    const std::string id = "ipv6", title = "IPv6 не идёт в обход VPN";
    if (!isConnected(s)) return result(id, title, CheckVerdict::skipped, std::string(notConnected));
    if (s.network.error) return result(id, title, CheckVerdict::fail, "маршруты не читаются: " + *s.network.error);
    // Here direct IPv6 outside the listed networks is what the user chose, so it must be accepted
    // before the default routes are examined.
    if (s.state.routeMode == SplitTunnelMode::includeOnly && !s.state.routing)
        return result(id, title, CheckVerdict::pass, "выбраны IP-сети: IPv6 вне них идёт напрямую, как и IPv4");
    const int tun = tunnelIndex(s, recordOf(s));
    bool carried = false, blocked = false, outside = false;
    for (const auto& route : s.network.routes) {
        if (route.family != AF_INET6 || !isDefault(route)) continue;
        if (route.table == sys::kTunnelRoutingTable) {
            // With no known TUN index, a unicast default in the tunnel's table is accepted on
            // whichever link it uses. A throw default sets neither flag, because it sends the
            // lookup on to the next rule.
            if (route.type == "unicast" && (tun == 0 || route.interfaceIndex == tun)) carried = true;
            if (route.type == "unreachable" || route.type == "blackhole" || route.type == "prohibit") blocked = true;
        } else if (route.table == sys::kMainRoutingTable && route.type == "unicast") {
            outside = true;
        }
    }
    // Routes in the tunnel's table have no effect unless a rule leads there, so carried and
    // blocked count only together with this.
    const bool consulted = hasTunnelRule(s.network, AF_INET6);
    if (consulted && carried) return result(id, title, CheckVerdict::pass, "IPv6 идёт через VPN");
    if (consulted && blocked) return result(id, title, CheckVerdict::pass, "IPv6 заблокирован: туннель его не принимает");
    // Reached when the tunnel neither carries nor blocks IPv6. With no unicast default in the main
    // table either, there is no general way out to bypass the VPN. With one, the check fails and
    // the text says whether the rule or the route is absent.
    if (!outside) return result(id, title, CheckVerdict::pass, "в этой сети нет IPv6");
    return result(id, title, CheckVerdict::fail,
                  consulted ? "в таблице VPN нет маршрута IPv6 по умолчанию: IPv6 идёт мимо VPN"
                            : "нет правила для IPv6: IPv6 идёт мимо VPN");
}

ProtectionCheckResult checkRoutes(const ProtectionSnapshot& s) {
    const std::string id = "routes", title = "Маршруты и правила VPN на месте";
    if (!isConnected(s)) return result(id, title, CheckVerdict::skipped, std::string(notConnected));
    if (s.network.error) return result(id, title, CheckVerdict::fail, "маршруты не читаются: " + *s.network.error);
    const std::string table = std::to_string(sys::kTunnelRoutingTable);
    if (const auto record = recordOf(s)) {
        // Checks that everything recorded is present and stops at the first absence. Additional
        // kernel routes or rules are not reported, and the counts in the passing text come from
        // the record.
        for (const auto& route : record->routes)
            if (!hasRoute(s.network, route))
                return result(id, title, CheckVerdict::fail,
                              "в таблице " + table + " нет маршрута " + route.destination.network().address.text() + "/" +
                                  std::to_string(route.destination.length));
        for (const auto& rule : record->rules)
            if (!hasRule(s.network, rule))
                return result(id, title, CheckVerdict::fail,
                              "нет правила " + std::to_string(rule.entry().priority) +
                                  (rule.kind == sys::RecordedRule::Kind::remoteDirect ? " для адреса сервера" : "") +
                                  (rule.family == AF_INET6 ? " (IPv6)" : ""));
        return result(id, title, CheckVerdict::pass,
                      "маршрутов в таблице " + table + ": " + std::to_string(record->routes.size()) +
                          ", правил: " + std::to_string(record->rules.size()));
    }
    // Without the record (another user's tunnel, an old service): our rule
    // and a route in our table at least.
    const auto routes = std::count_if(s.network.routes.begin(), s.network.routes.end(),
                                      [](const KernelRoute& r) { return r.table == sys::kTunnelRoutingTable; });
    if (!hasTunnelRule(s.network, AF_INET))
        return result(id, title, CheckVerdict::fail, "нет правила " + std::to_string(sys::kTunnelRulePriority));
    if (routes == 0) return result(id, title, CheckVerdict::fail, "таблица " + table + " пуста");
    return result(id, title, CheckVerdict::pass,
                  "маршрутов в таблице " + table + ": " + std::to_string(routes) +
                      " (служба не сообщила, что применила)");
}

// Needs the diagnosis even when the VPN is off, because blocking may be on then and depends on the
// same nftables rules. It is skipped only when the VPN is off and blocking isn't requested.
ProtectionCheckResult checkLeakGuard(const ProtectionSnapshot& s) {
    const std::string id = "guard", title = "Защита от утечек включена";
    if (!s.diagnosis) return result(id, title, CheckVerdict::fail, s.diagnosisError);
    const auto& d = *s.diagnosis;
    if (isConnected(s))
        return d.guardInPlace ? result(id, title, CheckVerdict::pass, "правила nftables на месте")
                              : result(id, title, CheckVerdict::fail, "правил nftables нет: при обрыве VPN трафик уйдёт напрямую");
    if (d.blocking)
        return d.guardInPlace ? result(id, title, CheckVerdict::pass, "VPN не подключён, интернет без VPN закрыт")
                              : result(id, title, CheckVerdict::fail,
                                       "включено «без VPN не выходить в интернет», но правил nftables нет");
    return result(id, title, CheckVerdict::skipped, std::string(notConnected));
}

ProtectionCheckResult checkHandshake(const ProtectionSnapshot& s) {
    const std::string id = "handshake", title = "Связь с сервером VPN";
    if (!isConnected(s)) return result(id, title, CheckVerdict::skipped, std::string(notConnected));
    if (!s.state.statistics) return result(id, title, CheckVerdict::fail, "туннель не ответил на запрос статистики");
    const auto& last = s.state.statistics->lastHandshake;
    if (!last) return result(id, title, CheckVerdict::fail, "рукопожатия с сервером не было");
    // A handshake stamped later than the snapshot, as after a clock change, would give a negative
    // age, so it is clamped to 0. The text drops the fraction: 42.9 is shown as 42.
    const double age = std::max(0.0, s.now - *last);
    const std::string ago = std::to_string(static_cast<long long>(age)) + " с назад";
    // An age exactly equal to the limit still passes. The comparison uses the unrounded age, not
    // the number shown.
    if (age > TunnelStatistics::recentHandshakeInterval)
        return result(id, title, CheckVerdict::fail, "последнее рукопожатие " + ago + ": сервер не отвечает");
    return result(id, title, CheckVerdict::pass, "последнее рукопожатие " + ago);
}

// Works out from the saved choice alone which way a probe name should go, independently of the
// explainer, so the two can be compared. Empty means no expectation: under IP rules addresses
// decide, not names.
std::optional<bool> expectedViaVPN(const MacConnectionState& state, std::string_view name, bool foreign) {
    if (usesIPRules(state)) return std::nullopt;
    const RoutingSettings settings = state.routing.value_or(RoutingSettings::defaultSettings());
    if (settings.mode == RoutingMode::full) return true;
    // Enabled sites come before the foreign test, so a user's own entry sends even the Russian
    // probe through the VPN: b.example covers a.b.example. Disabled entries are ignored.
    for (const auto& site : settings.customSites)
        if (site.enabled && equalsOrBelow(name, site.domain)) return true;
    // From here on the modes differ only for the foreign probe. Smart mode sends it through the
    // VPN; otherwise its service must be among the selected ones.
    if (!foreign) return false;
    if (settings.mode == RoutingMode::smart) return true;
    return settings.services.count(std::string(kForeignProbeService)) > 0;
}

// Both probes need an explanation, even under IP rules where no direction is expected and nothing
// is compared. The connection state isn't consulted, because this tests the decision and not live
// traffic.
ProtectionCheckResult checkNameRouting(const ProtectionSnapshot& s) {
    const std::string id = "routing", title = "Маршруты по именам как выбрано";
    auto way = [](bool viaVPN) { return std::string(viaVPN ? "через VPN" : "напрямую"); };
    std::string detail;
    for (const auto* probe : {&s.foreignProbe, &s.russianProbe}) {
        // The probes are told apart by address, so the loop must run over pointers to the
        // snapshot's own members. Copies would make both look Russian.
        const bool foreign = probe == &s.foreignProbe;
        if (!probe->explanation)
            return result(id, title, CheckVerdict::fail,
                          probe->name + ": " + (probe->error.empty() ? "не проверено" : probe->error));
        const auto expected = expectedViaVPN(s.state, probe->name, foreign);
        if (expected && *expected != probe->explanation->viaVPN)
            return result(id, title, CheckVerdict::fail,
                          probe->name + " идёт " + way(probe->explanation->viaVPN) + ", а по выбору должен " +
                              way(*expected) + " (" + probe->explanation->reason + ")");
        detail += (detail.empty() ? "" : "; ") + probe->name + " " + way(probe->explanation->viaVPN);
    }
    if (usesIPRules(s.state)) detail += " (выбраны IP-сети: решают адреса)";
    return result(id, title, CheckVerdict::pass, detail);
}

std::vector<ProtectionCheckResult> runProtectionChecks(const ProtectionSnapshot& s) {
    return {checkDNSPath(s), checkIPv6(s), checkRoutes(s), checkLeakGuard(s), checkHandshake(s), checkNameRouting(s)};
}

// Skipped counts as not passed, so a disconnected machine never gives true on the full list. An
// empty list is refused explicitly, since all_of alone would accept it.
bool allPassed(const std::vector<ProtectionCheckResult>& results) {
    return !results.empty() && std::all_of(results.begin(), results.end(),
                                           [](const auto& r) { return r.verdict == CheckVerdict::pass; });
}

// Fixed English words, in contrast to verdictTitle's Russian ones. In both, a value outside the
// enum reads as a failure, never as a pass.
std::string_view verdictName(CheckVerdict verdict) {
    switch (verdict) {
    case CheckVerdict::pass: return "pass";
    case CheckVerdict::fail: return "fail";
    case CheckVerdict::skipped: return "skipped";
    }
    return "fail";
}

std::string_view verdictTitle(CheckVerdict verdict) {
    switch (verdict) {
    case CheckVerdict::pass: return "пройдена";
    case CheckVerdict::fail: return "не пройдена";
    case CheckVerdict::skipped: return "пропущена";
    }
    return "не пройдена";
}

}  // namespace zavo::app
