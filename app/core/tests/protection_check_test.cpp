/*
 * Builds one snapshot of a connected smart-mode tunnel in which the checks pass, then hands
 * altered copies of it to the checks and compares the verdicts. The snapshot holds two views that
 * must agree: the encoded record of what the service applied, and the links, routes and rules read
 * from the kernel. A case that should fail only one check therefore often has to change both
 * views. The probes' routing explanations are stored in the snapshot too, so they go stale when
 * the mode changes and have to be computed again.
 */
#include "zavo/app/protection_check.hpp"

#include <netinet/in.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "zavo/app/protection_probe.hpp"
#include "zavo/netext/system/applied_record.hpp"

namespace zavo::app {
namespace {

namespace sys = netext::system;
using netext::VPNStatus;

// These interface indexes tie the fixture together: the record, the links, the routes and the
// per-link resolver servers refer to an interface by number, so one value must serve them all.
constexpr int kTun = 7;
constexpr int kWifi = 2;
constexpr double kNow = 1'800'000'000;

// The environment variable wins over the path compiled in. The probes are explained with the
// catalog from the source tree, so changing that catalog can change the routing verdicts here.
std::filesystem::path shippedCatalog() {
    const char* root = std::getenv("ZAVO_SOURCE_DIR");
    return std::filesystem::path(root ? root : ZAVO_SOURCE_DIR_FALLBACK) / "kits/routing/resources/ZavoMacCore_RoutingKit.bundle";
}

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
sys::Prefix prefix(const std::string& address, int length) { return {*sys::IPAddress::parse(address), length}; }

// What the service records for a tunnel in mode smart with IPv6 carried.
sys::AppliedRecord smartRecord() {
    // Each route and rule here has a counterpart in the kernel lists of healthy(). Adding one here
    // without adding it there should make the "routes" check fail for the healthy tunnel.
    sys::AppliedRecord record;
    record.tunName = "zavo0";
    record.tunIndex = kTun;
    record.addresses = {{kTun, prefix("192.0.2.66", 32)}};
    // The throw route names no interface, hence index 0, and the matching kernel entry in
    // healthy() has 0 as well.
    record.routes = {{prefix("0.0.0.0", 0), sys::RouteType::unicast, kTun},
                     {prefix("::", 0), sys::RouteType::unicast, kTun},
                     {prefix("192.168.0.0", 16), sys::RouteType::throwRoute, 0}};
    sys::RecordedRule remote;
    remote.kind = sys::RecordedRule::Kind::remoteDirect;
    remote.family = AF_INET;
    remote.remote = sys::IPAddress::parse("192.0.2.34");
    // The IPv6 rule has to stay last: the case "no IPv6 rule to our table" removes it with
    // pop_back().
    record.rules = {remote, {sys::RecordedRule::Kind::tunnelTable, AF_INET, std::nullopt},
                    {sys::RecordedRule::Kind::tunnelTable, AF_INET6, std::nullopt}};
    record.guard = true;
    return record;
}

// A connected tunnel in mode smart where everything is as it should be.
ProtectionSnapshot healthy() {
    ProtectionSnapshot s;
    s.state.status = VPNStatus::connected;
    s.state.isConfigured = true;
    s.state.endpoint = "vpn.example.net:51820";
    RoutingSettings routing;
    routing.mode = RoutingMode::smart;
    routing.services = {"youtube"};
    s.state.routing = routing;
    // The last handshake is 30 seconds before kNow, which counts as recent; a case below moves it
    // to 240 seconds and expects a failure.
    s.state.statistics = TunnelStatistics{100, 200, kNow - 30};
    s.now = kNow;
    netext::control::Diagnosis d;
    d.guardInPlace = true;
    d.guardRules = "table inet zavo_guard { }";
    // The record travels encoded, so a case cannot edit it in place: it changes a fresh
    // smartRecord() and encodes that again.
    d.settingsRecord = sys::encodeRecord(smartRecord());
    s.diagnosis = d;
    s.network.links = {{1, "lo", "", true, 65536}, {kWifi, "wl0", "", true, 1500}, {kTun, "zavo0", "tun", true, 1380}};
    // Both families have two defaults, one through Wi-Fi in the main table and one through the TUN
    // in the tunnel table. Taking away only the tunnel table's IPv6 default thus leaves IPv6 a way
    // out past the VPN.
    s.network.routes = {
        {AF_INET, "0.0.0.0/0", sys::kMainRoutingTable, "unicast", kWifi, "192.0.2.1", 600},
        {AF_INET6, "::/0", sys::kMainRoutingTable, "unicast", kWifi, "fe80::1", 600},
        {AF_INET, "0.0.0.0/0", sys::kTunnelRoutingTable, "unicast", kTun, "", 0},
        {AF_INET6, "::/0", sys::kTunnelRoutingTable, "unicast", kTun, "", 0},
        {AF_INET, "192.168.0.0/16", sys::kTunnelRoutingTable, "throw", 0, "", 0},
    };
    s.network.rules = {
        {AF_INET, 0, 255, "", 0, false, "lookup"},
        {AF_INET, sys::kRemoteRulePriority, sys::kMainRoutingTable, "192.0.2.34/32", sys::kBypassMark, false, "lookup"},
        {AF_INET, sys::kTunnelRulePriority, sys::kTunnelRoutingTable, "", sys::kBypassMark, true, "lookup"},
        {AF_INET6, sys::kTunnelRulePriority, sys::kTunnelRoutingTable, "", sys::kBypassMark, true, "lookup"},
    };
    s.resolver.resolvConf = "nameserver 100.96.0.53\n";
    s.canary = {true, {"198.18.0.9"}, "", "example.com"};
    // Runs last because the explanations depend on the routing choice set above.
    explainProbes(s, shippedCatalog());
    return s;
}

// Keyed by check id, so two results with the same id would collapse into the later one. The
// healthy test counts the raw results instead.
std::map<std::string, CheckVerdict> verdicts(const ProtectionSnapshot& s) {
    std::map<std::string, CheckVerdict> out;
    for (const auto& r : runProtectionChecks(s)) out[r.id] = r.verdict;
    return out;
}

// Mode full, with the probes explained for it.
void toFull(ProtectionSnapshot& s) {
    // Needs a snapshot with routing set. Without the second explainProbes() the smart-mode answers
    // would remain: the Russian probe would still be shown going direct, while full mode expects
    // it through the VPN, and "routing" would fail too.
    s.state.routing->mode = RoutingMode::full;
    explainProbes(s, shippedCatalog());
}

// Full mode with the service's record saying how it set the DNS.
void toFullWithDNS(ProtectionSnapshot& s, const std::function<void(sys::AppliedRecord&)>& dns) {
    // Replaces the whole record with smartRecord() plus the DNS part, so other changes to the
    // record must come after this call or they are lost.
    toFull(s);
    auto record = smartRecord();
    dns(record);
    s.diagnosis->settingsRecord = sys::encodeRecord(record);
}

void removeRoute(ProtectionSnapshot& s, int family, uint32_t table) {
    std::erase_if(s.network.routes, [&](const KernelRoute& r) {
        return r.family == family && r.table == table && (r.destination == "0.0.0.0/0" || r.destination == "::/0");
    });
}

TEST(ProtectionCheck, HealthySmartTunnelPassesEveryCheck) {
    const auto results = runProtectionChecks(healthy());
    // The count guards against a check that silently drops out: the loop below would not notice
    // its absence.
    ASSERT_EQ(results.size(), 6u);
    for (const auto& r : results) EXPECT_EQ(r.verdict, CheckVerdict::pass) << r.id << ": " << r.detail;
    EXPECT_TRUE(allPassed(results));
}

// Each case breaks one thing; exactly that check fails, the others pass.
TEST(ProtectionCheck, EachBreakageFailsItsOwnCheck) {
    struct Case {
        const char* what;
        std::string failing;
        std::function<void(ProtectionSnapshot&)> breakIt;
    };
    const std::vector<Case> cases = {
        {"the network's resolver answered the canary", "dns", [](auto& s) { s.canary.addresses = {"93.184.215.14"}; }},
        {"the canary did not resolve", "dns", [](auto& s) { s.canary = {true, {}, "Name or service not known", "example.com"}; }},
        {"full mode: resolv.conf names the ISP", "dns",
         [](auto& s) {
             toFullWithDNS(s, [](auto& record) {
                 record.resolvConf = sys::RecordedResolvConf{"/etc/resolv.conf", sys::RecordedResolvConf::Original::file,
                                                             "", 0644, "resolv.conf.zavo", "nameserver 10.8.0.1\n"};
             });
             s.resolver.resolvConf = "nameserver 192.0.2.1\n";
         }},
        {"full mode: resolved has no server on the TUN", "dns",
         [](auto& s) {
             // The record expects systemd-resolved to have a server on link 7, but the only server
             // listed belongs to link 2.
             toFullWithDNS(s, [](auto& record) { record.resolved = sys::RecordedResolved{kTun}; });
             s.resolver.resolvConf = "nameserver 127.0.0.53\n";
             s.resolver.resolvedServers = std::vector<std::pair<int, std::string>>{{kWifi, "192.0.2.1"}};
         }},
        {"IPv6 default only in main", "ipv6",
         [](auto& s) {
             // The IPv6 route leaves the record as well as the kernel. If it stayed in the record,
             // "routes" would also fail for a recorded route that is missing, and the case would
             // no longer isolate "ipv6".
             removeRoute(s, AF_INET6, sys::kTunnelRoutingTable);
             auto record = smartRecord();
             std::erase_if(record.routes, [](const auto& r) { return r.destination.address.family == AF_INET6; });
             s.diagnosis->settingsRecord = sys::encodeRecord(record);
         }},
        {"no IPv6 rule to our table", "ipv6",
         [](auto& s) {
             // As with the route above, the rule is dropped from both views so that "routes" still
             // finds everything it has on record.
             std::erase_if(s.network.rules, [](const KernelRule& r) { return r.family == AF_INET6; });
             auto record = smartRecord();
             record.rules.pop_back();
             s.diagnosis->settingsRecord = sys::encodeRecord(record);
         }},
        {"a recorded route is missing", "routes",
         [](auto& s) { std::erase_if(s.network.routes, [](const KernelRoute& r) { return r.type == "throw"; }); }},
        {"the endpoint's exception rule is missing", "routes",
         [](auto& s) { std::erase_if(s.network.rules, [](const KernelRule& r) { return r.priority == sys::kRemoteRulePriority; }); }},
        {"the guard is not in the kernel", "guard", [](auto& s) { s.diagnosis->guardInPlace = false; }},
        {"the last handshake is 4 minutes old", "handshake", [](auto& s) { s.state.statistics->lastHandshake = kNow - 240; }},
        {"no handshake while connected", "handshake", [](auto& s) { s.state.statistics->lastHandshake.reset(); }},
        {"no statistics while connected", "handshake", [](auto& s) { s.state.statistics.reset(); }},
        {"explain sends the Russian probe through the VPN", "routing",
         [](auto& s) { s.russianProbe.explanation->viaVPN = true; }},
        {"sites mode without YouTube, yet the foreign probe goes via VPN", "routing",
         [](auto& s) {
             // Only example.org is chosen, so neither probe is expected through the VPN. The
             // probes are not explained again here: the Russian one keeps its direct answer from
             // smart mode, and the foreign one is forced to contradict the choice.
             s.state.routing->mode = RoutingMode::sites;
             s.state.routing->services.clear();
             s.state.routing->customSites = {{"example.org", true}};
             s.foreignProbe.explanation->viaVPN = true;
         }},
        {"the catalog could not be read", "routing",
         [](auto& s) {
             // A probe without an explanation has to fail the check; an unreadable catalog must
             // not pass as "nothing wrong found".
             s.foreignProbe.explanation.reset();
             s.foreignProbe.error = "Каталог маршрутов не читается.";
         }},
    };
    for (const auto& c : cases) {
        auto s = healthy();
        c.breakIt(s);
        const auto got = verdicts(s);
        for (const auto& [id, verdict] : got)
            EXPECT_EQ(verdict, id == c.failing ? CheckVerdict::fail : CheckVerdict::pass) << c.what << ": check " << id;
        // Covers a failing check that vanished from the results: the loop above would then see
        // nothing but passes.
        EXPECT_FALSE(allPassed(runProtectionChecks(s))) << c.what;
    }
}

// Only the named check is looked at in each case. Others may be affected, as when an IPv6 route
// disappears from the kernel but stays in the record.
TEST(ProtectionCheck, WaysOfPassingThatAreNotTheUsualOne) {
    struct Case {
        const char* what;
        std::string id;
        std::function<void(ProtectionSnapshot&)> change;
    };
    const std::vector<Case> cases = {
        {"IPv6 blocked by unreachable routes", "ipv6",
         [](auto& s) {
             // An unreachable default in the tunnel table stops IPv6 there instead of letting the
             // lookup go on to the main table's Wi-Fi default.
             removeRoute(s, AF_INET6, sys::kTunnelRoutingTable);
             s.network.routes.push_back({AF_INET6, "::/0", sys::kTunnelRoutingTable, "unreachable", 0, "", 0});
         }},
        {"no IPv6 on this network at all", "ipv6",
         [](auto& s) {
             // With no default in either table, IPv6 has no general route out, so there is nothing
             // to leak.
             removeRoute(s, AF_INET6, sys::kTunnelRoutingTable);
             removeRoute(s, AF_INET6, sys::kMainRoutingTable);
         }},
        {"full mode with the resolver file written by the service", "dns",
         [](auto& s) {
             // The file has a comment line that the recorded text lacks, so the check must not
             // demand the same bytes; the name server is what has to match.
             toFullWithDNS(s, [](auto& record) {
                 record.resolvConf = sys::RecordedResolvConf{"/etc/resolv.conf", sys::RecordedResolvConf::Original::absent,
                                                             "", 0644, "", "nameserver 10.8.0.1\n"};
             });
             s.resolver.resolvConf = "# by zavo\nnameserver 10.8.0.1\n";
         }},
        {"full mode through systemd-resolved", "dns",
         [](auto& s) {
             // The Wi-Fi link keeps its own server here. The server on link 7 is what turns the
             // failing case above into a pass.
             toFullWithDNS(s, [](auto& record) { record.resolved = sys::RecordedResolved{kTun}; });
             s.resolver.resolvConf = "nameserver 127.0.0.53\n";
             s.resolver.resolvedServers = std::vector<std::pair<int, std::string>>{{kWifi, "192.0.2.1"}, {kTun, "10.8.0.1"}};
         }},
        {"a synthetic IPv6 answer", "dns", [](auto& s) { s.canary.addresses = {"fd7a:115c:a1e0::12"}; }},
    };
    for (const auto& c : cases) {
        auto s = healthy();
        c.change(s);
        EXPECT_EQ(verdicts(s)[c.id], CheckVerdict::pass) << c.what;
    }
}

TEST(ProtectionCheck, DisconnectedSaysSoAndTheGuardFollowsBlocking) {
    auto s = healthy();
    s.state.status = VPNStatus::disconnected;
    s.state.statistics.reset();
    s.diagnosis->guardInPlace = false;
    s.diagnosis->blocking = false;
    for (const auto& r : runProtectionChecks(s)) {
        // The routing check compares the saved choice with the explanations, neither of which
        // needs a tunnel. The guard is skipped only because blocking is off.
        const auto expected = r.id == "routing" ? CheckVerdict::pass : CheckVerdict::skipped;
        EXPECT_EQ(r.verdict, expected) << r.id;
        if (expected == CheckVerdict::skipped) {
            EXPECT_EQ(r.detail, "VPN не подключён") << r.id;
        }
    }
    // Skipped checks do not count as passed, so a disconnected VPN cannot be reported as fully
    // protected.
    EXPECT_FALSE(allPassed(runProtectionChecks(s)));

    // With blocking on, the guard is required even while disconnected, so its absence is a failure
    // and no longer a skip.
    s.diagnosis->blocking = true;
    EXPECT_EQ(checkLeakGuard(s).verdict, CheckVerdict::fail);
    s.diagnosis->guardInPlace = true;
    EXPECT_EQ(checkLeakGuard(s).verdict, CheckVerdict::pass);

    // Without an answer from the service the guard cannot be confirmed, and that counts as a
    // failure.
    s.diagnosis.reset();
    s.diagnosisError = "нет ответа службы";
    EXPECT_EQ(checkLeakGuard(s).verdict, CheckVerdict::fail);
}

TEST(ProtectionCheck, ExpectationFollowsTheSavedChoice) {
    MacConnectionState state;
    RoutingSettings routing;
    struct Case {
        RoutingMode mode;
        std::set<std::string> services;
        bool foreign, russian;
    };
    // The columns after the services are the expected answers for the foreign and the Russian
    // probe. Sites mode with only "telegram" expects neither through the VPN, whereas "youtube"
    // turns the foreign one on.
    for (const auto& c : std::vector<Case>{{RoutingMode::full, {}, true, true},
                                           {RoutingMode::smart, {}, true, false},
                                           {RoutingMode::sites, {"youtube"}, true, false},
                                           {RoutingMode::sites, {"telegram"}, false, false}}) {
        routing.mode = c.mode;
        routing.services = c.services;
        state.routing = routing;
        EXPECT_EQ(expectedViaVPN(state, kForeignProbeName, true), c.foreign) << rawValue(c.mode);
        EXPECT_EQ(expectedViaVPN(state, kRussianProbeName, false), c.russian) << rawValue(c.mode);
    }
    // The routing left by the last row is sites mode with "telegram", where the Russian probe was
    // expected direct. Adding the custom site flips that to true.
    state.routing->customSites = {{"yandex.ru", true}};
    EXPECT_EQ(expectedViaVPN(state, kRussianProbeName, false), true);
    // With only the older route mode to go by, the function gives no expectation instead of
    // guessing one.
    state.routing.reset();
    state.routeMode = SplitTunnelMode::includeOnly;
    EXPECT_EQ(expectedViaVPN(state, kForeignProbeName, true), std::nullopt);
}

}  // namespace
}  // namespace zavo::app
