#include "zavo/netext/system/system_applier.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "fakes.hpp"
#include "zavo/netext/system/applied_record.hpp"
#include "zavo/netext/system/resolv_conf.hpp"

namespace zavo::netext::system {
namespace {

using testing::descriptorOpen;
using testing::FakeFirewall;
using testing::FakeResolved;
using testing::FakeRouting;
using testing::FakeTun;

// Entries of the system that are not ours; nothing may ever touch them.
const std::set<std::string> kForeign = {
    "route table 254 0.0.0.0/0 dev 2",
    "rule 4 pref 100 table 200",
    "address 2 198.51.100.1/24",
};

// The base input for the tests. It is returned by value, so a test can change its own copy and
// apply that as a second configuration.
TunnelNetworkSettings settings() {
    TunnelNetworkSettings s("203.0.113.10");
    IPv4Settings v4;
    v4.addresses = {"192.0.2.2"};
    v4.subnetMasks = {"255.255.255.255"};
    v4.includedRoutes = {{"0.0.0.0", "0.0.0.0"}};
    v4.excludedRoutes = {{"198.51.100.0", "255.255.255.0"}};
    s.ipv4Settings = v4;
    IPv6Settings v6;
    v6.addresses = {"2001:db8:77::2"};
    v6.networkPrefixLengths = {128};
    v6.includedRoutes = {{"::", 0}};
    s.ipv6Settings = v6;
    s.dnsSettings = DNSSettings{{"192.0.2.53"}, std::vector<std::string>{""}};
    s.mtu = 1380;
    return s;
}

const std::set<std::string> kApplied = {
    "address 42 192.0.2.2/32",
    "address 42 2001:db8:77::2/128",
    "route table 31350 0.0.0.0/0 dev 42",
    "route table 31350 throw 198.51.100.0/24",
    "route table 31350 ::/0 dev 42",
    "rule 4 pref 31340 fwmark 2054553601 to 203.0.113.10/32 table 254",
    "rule 4 pref 31350 not fwmark 2054553601 table 31350",
    "rule 6 pref 31350 not fwmark 2054553601 table 31350",
};

// Union of two sets. The first is taken by value, so the constants stay unchanged, and comparing
// the result with the routing state fails on an extra entry as well as on a missing one.
std::set<std::string> with(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The fakes belong to the fixture and not to an applier, so they outlive it. A second applier or
// an undo in the same test therefore meets the system the first one left, which is how a restart
// is modelled.
class Applier : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zavo-applier-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array. The state directory below it is not created here: apply makes it, and tests that
        // skip apply call prepareStateDirectory themselves.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        state_ = root_ / "state";
        resolvConf_ = root_ / "resolv.conf";
        std::ofstream(resolvConf_) << "nameserver 192.0.2.1\n";
        routing_ = std::make_shared<FakeRouting>();
        routing_->state = kForeign;
        resolved_ = std::make_shared<FakeResolved>();
        firewall_ = std::make_shared<FakeFirewall>();
        // A raw pointer: routing_ is declared before tun_ and so is destroyed after it. A test
        // that replaced routing_ would have to set this again.
        tun_.routing = routing_.get();
    }
    // Runs after the test body, so a local applier has already been destroyed, and has reverted,
    // by the time its files are deleted.
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Each call builds a new options object around the same fakes, so appliers and undo calls made
    // with it share one simulated system.
    SystemApplierOptions options() {
        SystemApplierOptions o;
        o.resolvConfPath = resolvConf_;
        o.routing = routing_;
        o.resolved = resolved_;
        o.openTun = tun_.opener();
        o.firewall = firewall_;
        return o;
    }
    // Gives no value when the file cannot be read, so a test that asserts on it requires a record
    // that is there and can be decoded.
    std::optional<AppliedRecord> record() {
        std::string text;
        if (readSmallFile(state_ / kRecordFileName, text, 1 << 20) != ReadResult::ok) return std::nullopt;
        return decodeRecord(text);
    }
    // The process dies with the settings applied: the system and the state
    // directory stay as they are at this moment (the applier's own revert on
    // destruction is undone again).
    void crash(std::unique_ptr<TunnelSettingsApplier> applier) {
        // Full copies, taken before the applier is destroyed, because its revert changes these
        // same objects.
        const auto state = routing_->state;
        const auto links = routing_->tunLinks;
        const auto dns = resolved_->dns;
        const auto domains = resolved_->domains;
        const auto defaultRoute = resolved_->defaultRoute;
        const auto guard = *firewall_;
        std::map<std::string, std::string> files;
        // Keeps each file of the state directory by name, so the backup of the resolver file comes
        // back along with the record. The iterator throws if the directory does not exist, so
        // crash() needs an earlier apply that created it.
        for (const auto& entry : std::filesystem::directory_iterator(state_)) {
            readSmallFile(entry.path(), files[entry.path().filename().string()], 1 << 20);
        }
        const std::string resolver = resolvConf();
        // Closes the TUN descriptor, which is not brought back below: a dead process loses its
        // descriptors too, while the simulated kernel state stays.
        applier.reset();
        routing_->state = state;
        routing_->tunLinks = links;
        resolved_->dns = dns;
        resolved_->domains = domains;
        resolved_->defaultRoute = defaultRoute;
        *firewall_ = guard;
        // The call lists are emptied so that a test sees just what the recovery does. Otherwise
        // the calls of the revert above would be counted as well.
        firewall_->calls.clear();
        for (const auto& [name, content] : files) ASSERT_FALSE(writeFileAtomically(state_, name, content));
        std::ofstream(resolvConf_, std::ios::trunc) << resolver;
        routing_->calls.clear();
        resolved_->calls.clear();
    }
    std::string resolvConf() {
        std::string text;
        readSmallFile(resolvConf_, text, 1 << 20);
        return text;
    }

    std::filesystem::path root_, state_, resolvConf_;
    std::shared_ptr<FakeRouting> routing_;
    std::shared_ptr<FakeResolved> resolved_;
    std::shared_ptr<FakeFirewall> firewall_;
    FakeTun tun_;
};

TEST_F(Applier, AppliesAndRevertsExactly) {
    auto applier = makeSystemSettingsApplier(state_, options());
    // apply returns an optional error message, so a false result is success. The same holds for
    // undoRecordedSettings, applyBlockingGuard and the file helpers used here.
    ASSERT_FALSE(applier->apply(settings()));
    EXPECT_EQ(routing_->state, with(kForeign, kApplied));
    EXPECT_EQ(applier->interfaceName(), "zavo0");
    EXPECT_TRUE(descriptorOpen(applier->tunDescriptor()));
    EXPECT_NE(std::find(routing_->calls.begin(), routing_->calls.end(), "link 42 mtu 1380 qlen 4096 up"),
              routing_->calls.end());
    // systemd-resolved runs: link DNS, the routing domain "~." and the default route.
    EXPECT_EQ(resolved_->dns[42], std::vector<std::string>{"192.0.2.53"});
    // The root domain with the flag set is the "~." of systemd-resolved: it routes lookups for
    // every name to this link without adding a search suffix.
    EXPECT_EQ(resolved_->domains[42], (std::vector<LinkDomain>{{".", true}}));
    EXPECT_TRUE(resolved_->defaultRoute[42]);
    // With systemd-resolved running, DNS is set on the link and the resolver file keeps its
    // content.
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n");
    auto onDisk = record();
    ASSERT_TRUE(onDisk);
    // The exception for the remote address, the IPv4 rule and the IPv6 rule.
    EXPECT_EQ(onDisk->rules.size(), 3u);
    EXPECT_TRUE(onDisk->resolved);

    // Saved because tunDescriptor() gives -1 after the revert; the old number is needed to see
    // that the descriptor was really closed.
    const int fd = applier->tunDescriptor();
    applier->revert();
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_TRUE(resolved_->dns.empty());
    EXPECT_FALSE(descriptorOpen(fd));
    EXPECT_EQ(applier->tunDescriptor(), -1);
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
    // A second revert has to be harmless, since the destructor reverts as well.
    applier->revert();
    EXPECT_EQ(routing_->state, kForeign);
}

TEST_F(Applier, RecordsEachChangeBeforeMakingIt) {
    auto applier = makeSystemSettingsApplier(state_, options());
    int checked = 0;
    // Runs just before the fake makes a change. It reads the record from disk and replays its
    // entries into a separate FakeRouting, which writes them in the same string form, then looks
    // for the coming change there. For example, before "route table 31350 ::/0 dev 42" is added,
    // the record must already produce that string. A crash between the two steps then leaves a
    // record that names too much, not too little.
    routing_->beforeChange = [&](const std::string& change) {
        auto onDisk = record();
        // A failed assertion returns from this lambda only, so the change is not counted and the
        // total below fails as well.
        ASSERT_TRUE(onDisk) << "no record before " << change;
        FakeRouting names;
        AppliedRecord r = *onDisk;
        for (const auto& a : r.addresses) names.addAddress(a.interfaceIndex, a.address);
        for (const auto& x : r.routes) names.addRoute(x.entry());
        for (const auto& x : r.rules) names.addRule(x.entry());
        EXPECT_TRUE(names.state.count(change)) << change << " is not in the record yet";
        ++checked;
    };
    ASSERT_FALSE(applier->apply(settings()));
    // Two addresses, three routes and three rules make eight checks, one for each entry of
    // kApplied.
    EXPECT_EQ(checked, static_cast<int>(kApplied.size()));
}

TEST_F(Applier, FailedFirstApplyLeavesNothing) {
    // The fake refuses the entry with exactly this text. The entries made before it are in place
    // by then and have to be rolled back.
    routing_->failing.insert("rule 6 pref 31350 not fwmark 2054553601 table 31350");
    auto applier = makeSystemSettingsApplier(state_, options());
    auto failed = applier->apply(settings());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("policy rule"), std::string::npos) << *failed;
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_FALSE(descriptorOpen(tun_.lastDescriptor));
    EXPECT_EQ(applier->tunDescriptor(), -1);
    // DNS comes after the policy rules, so a refused rule ends the call before systemd-resolved is
    // asked for anything.
    EXPECT_TRUE(resolved_->calls.empty());
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
}

// The leak guard comes with the settings, recorded before it is put in
// place and before anything diverts traffic; it is the last thing a revert
// takes away, survives a crash (the kernel keeps it) until the leftover is
// undone, and a guard the kernel refuses fails the tunnel, leaving nothing.
TEST_F(Applier, TheLeakGuardComesFirstGoesLastAndOutlivesACrash) {
    // Holds for each routing change of the apply: none may happen while the guard is missing.
    routing_->beforeChange = [&](const std::string& change) {
        EXPECT_TRUE(firewall_->present) << change << " before the guard";
    };
    // Called before the firewall does something. The condition limits the check to a guard that is
    // about to be installed, because a removal finds one present and the record may be at another
    // stage by then.
    firewall_->beforeRun = [&] {
        if (!firewall_->present) {
            EXPECT_TRUE(record() && record()->guard) << "the guard is recorded first";
        }
    };
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    ASSERT_TRUE(firewall_->present);
    // The guard lets traffic out through loopback and the TUN by interface name, and it must also
    // know the excluded network, or traffic to that network would be blocked.
    EXPECT_NE(firewall_->script.find("oifname { \"lo\", \"zavo0\" } accept"), std::string::npos) << firewall_->script;
    EXPECT_NE(firewall_->script.find("198.51.100.0/24"), std::string::npos) << "the exception";
    ASSERT_TRUE(record());
    EXPECT_TRUE(record()->guard);
    ASSERT_FALSE(applier->apply(settings()));
    EXPECT_EQ(firewall_->calls, std::vector<std::string>{"apply"}) << "the same settings keep the same table";

    // The hook is exchanged for the way back: while routes, rules and addresses are being removed,
    // the guard must still stand.
    routing_->beforeChange = [&](const std::string& change) {
        EXPECT_TRUE(firewall_->present) << change << " after the guard went";
    };
    applier->revert();
    EXPECT_FALSE(firewall_->present);
    EXPECT_EQ(firewall_->calls.back(), "remove");
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));

    routing_->beforeChange = nullptr;
    ASSERT_FALSE(applier->apply(settings()));
    crash(std::move(applier));
    EXPECT_TRUE(firewall_->present) << "fails closed";
    // Without the third argument the undo takes the guard away too; passing true, as the handover
    // test does, keeps it.
    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_FALSE(firewall_->present);
    EXPECT_EQ(routing_->state, kForeign);

    firewall_->refuse = true;
    applier = makeSystemSettingsApplier(state_, options());
    auto failed = applier->apply(settings());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("leak guard"), std::string::npos) << *failed;
    // The guard goes in before any routing entry, so its refusal leaves nothing but the record to
    // clean up, and that is removed again.
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
}

// The service stops (or died) while its user still wants the tunnel: the
// guard stays alone until the next tunnel's own guard replaces it in one
// step, never removed in between.
TEST_F(Applier, AGuardKeptForAWantedTunnelIsHandedToTheNextOne) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    applier->revertKeepingGuard();
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_TRUE(firewall_->present);
    // Compared as a whole, so a route, rule or address still listed in the record would fail the
    // test: the record must have shrunk to the guard flag alone.
    AppliedRecord guardOnly;
    guardOnly.guard = true;
    ASSERT_TRUE(record());
    EXPECT_EQ(*record(), guardOnly);

    firewall_->calls.clear();
    // The assignment destroys the previous applier, whose destructor reverts. The call list was
    // emptied just before, so if that destructor removed the kept guard, a "remove" would show up
    // in the check below.
    applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings())) << "a guard alone is no leftover that stops a tunnel";
    EXPECT_EQ(firewall_->calls, std::vector<std::string>{"apply"}) << "replaced, never removed first";
    applier->revert();
    EXPECT_FALSE(firewall_->present);
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));

    // After a crash the same: everything but the guard is undone at start.
    applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    crash(std::move(applier));
    ASSERT_FALSE(undoRecordedSettings(state_, options(), true));
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_TRUE(firewall_->present);
    ASSERT_TRUE(record());
    EXPECT_EQ(*record(), guardOnly);
    // The tunnel did not come back: the guard goes too.
    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_FALSE(firewall_->present);
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
}

// Block without VPN: when a tunnel ends (or none runs) its settings go, the
// blocking guard takes the tunnel guard's place in one step, recorded first;
// the next tunnel takes it over the same way, and undo removes it.
TEST_F(Applier, TheBlockingGuardReplacesATunnelsAndIsTakenOverByTheNext) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    applier->revertKeepingGuard();
    // No applier exists from here on: the blocking guard is put in place from the state directory
    // and the options alone.
    applier.reset();
    AppliedRecord guardOnly;
    guardOnly.guard = true;
    firewall_->calls.clear();
    bool recordedFirst = false;
    // Without a record on disk the comparison is false, so the flag becomes true only if the
    // guard-only record was written before the firewall ran.
    firewall_->beforeRun = [&] { recordedFirst = record() == guardOnly; };
    const BlockingPlan plan{{}};
    ASSERT_FALSE(applyBlockingGuard(state_, plan, options()));
    EXPECT_TRUE(recordedFirst);
    EXPECT_EQ(firewall_->calls, std::vector<std::string>{"apply"}) << "replaced, never removed first";
    EXPECT_EQ(firewall_->script, blockingGuardScript(plan));
    EXPECT_EQ(routing_->state, kForeign);

    // With nothing recorded at all (the service starts blocking) the same.
    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_FALSE(firewall_->present);
    // The hook is still installed and the flag still holds an earlier result. Without this line
    // the check below could pass on the old value.
    recordedFirst = false;
    ASSERT_FALSE(applyBlockingGuard(state_, plan, options()));
    EXPECT_TRUE(recordedFirst);
    EXPECT_TRUE(firewall_->present);

    // A refused guard is an error, and its record stays for the next undo.
    firewall_->refuse = true;
    EXPECT_TRUE(applyBlockingGuard(state_, plan, options()));
    EXPECT_EQ(record(), guardOnly);
    firewall_->refuse = false;
    firewall_->beforeRun = nullptr;

    firewall_->calls.clear();
    applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    EXPECT_EQ(firewall_->calls, std::vector<std::string>{"apply"}) << "the tunnel's replaces it in one step";
    EXPECT_NE(firewall_->script, blockingGuardScript(plan));
    applier->revert();
    EXPECT_FALSE(firewall_->present);
}

TEST_F(Applier, RefusedDNSRollsBackThisCall) {
    // The fake refuses the routing domains after the policy rules are in place, so the rollback
    // has to cover the routing entries and the link's DNS servers together.
    resolved_->refuseDomains = true;
    auto applier = makeSystemSettingsApplier(state_, options());
    auto failed = applier->apply(settings());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("AccessDenied"), std::string::npos) << *failed;
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_TRUE(resolved_->dns.empty());
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
}

TEST_F(Applier, SecondApplyChangesOnlyTheDifference) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    auto changed = settings();
    changed.ipv4Settings->excludedRoutes = {{"203.0.113.0", "255.255.255.0"}};
    // With no IPv6 routes left there is nothing to send through the tunnel's table, so the IPv6
    // policy rule must go along with the route.
    changed.ipv6Settings->includedRoutes.clear();
    routing_->calls.clear();
    ASSERT_FALSE(applier->apply(changed));
    // The TUN of the first call is used again; a new one would cut the running tunnel and need new
    // entries for its link.
    EXPECT_EQ(tun_.opened, 1);
    // The order matters here: additions come before deletions, and the rule goes before the routes
    // it leads to. Addresses and the IPv4 rules are missing from the list because they did not
    // change.
    EXPECT_EQ(routing_->calls, (std::vector<std::string>{
                                   "link 42 mtu 1380 qlen 4096 up",
                                   "add route table 31350 throw 203.0.113.0/24",
                                   "delete rule 6 pref 31350 not fwmark 2054553601 table 31350",
                                   "delete route table 31350 ::/0 dev 42",
                                   "delete route table 31350 throw 198.51.100.0/24",
                               }));
    auto onDisk = record();
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->routes.size(), 2u);
    EXPECT_EQ(onDisk->rules.size(), 2u);

    // A failing second call keeps what the first one applied.
    auto third = changed;
    third.ipv4Settings->includedRoutes.push_back({"192.0.2.128", "255.255.255.128"});
    routing_->failing.insert("route table 31350 192.0.2.128/25 dev 42");
    ASSERT_TRUE(applier->apply(third));
    // Unlike a failed first call, which closes the TUN, a failed later call leaves it open and
    // rolls back just its own additions.
    EXPECT_TRUE(descriptorOpen(applier->tunDescriptor()));
    EXPECT_FALSE(routing_->state.count("route table 31350 192.0.2.128/25 dev 42"));
    EXPECT_TRUE(routing_->state.count("route table 31350 throw 203.0.113.0/24"));
    applier->revert();
    EXPECT_EQ(routing_->state, kForeign);
}

TEST_F(Applier, ResolverFileWhenResolvedIsAbsent) {
    resolved_->running = false;
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    EXPECT_NE(resolvConf().find("nameserver 192.0.2.53\n"), std::string::npos);
    // The old server must be gone, not merely moved down: a resolver tries the next listed server
    // when one does not answer, and such queries would bypass the tunnel's DNS.
    EXPECT_EQ(resolvConf().find("192.0.2.1"), std::string::npos);
    EXPECT_TRUE(resolved_->calls.empty());
    // New servers: the file is rewritten, the original backup kept.
    auto changed = settings();
    changed.dnsSettings->servers = {"2001:db8::53"};
    ASSERT_FALSE(applier->apply(changed));
    EXPECT_NE(resolvConf().find("nameserver 2001:db8::53\n"), std::string::npos);
    applier->revert();
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n");

    // Servers for some domains only: a resolver file cannot say that.
    auto matchOnly = settings();
    matchOnly.dnsSettings->matchDomains = std::vector<std::string>{"corp.example.com"};
    // Still a success: the tunnel comes up and the resolver file is left as it was.
    ASSERT_FALSE(applier->apply(matchOnly));
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n");
    applier->revert();
}

// Without systemd-resolved, a DHCP client or network manager may rewrite the
// resolver file while the tunnel is up: DNS goes back to the tunnel, and the
// stop restores what they wrote last, not the copy taken at the start.
TEST_F(Applier, ResolverFileRewrittenWhileUpIsTakenBackAndRestoredAsLastWritten) {
    resolved_->running = false;
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    const std::string managed = resolvConf();
    // Nothing in the test triggers the take-back, so it is polled for: up to 200 waits of 25 ms,
    // five seconds in all, ending early once the text matches. The last content is returned so
    // that a failure prints it.
    auto waitFor = [&](const std::string& wanted) {
        for (int i = 0; i < 200 && resolvConf() != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return resolvConf();
    };
    // In place, as a DHCP hook writes it.
    std::ofstream(resolvConf_, std::ios::trunc) << "nameserver 198.51.100.7\n";
    EXPECT_EQ(waitFor(managed), managed);
    // Replaced by rename, as a network manager writes it.
    const auto fresh = root_ / "resolv.conf.new";
    // Written next to the target, so the rename stays within one directory and swaps in a new
    // inode. A watch tied to the old inode alone would miss this kind of rewrite.
    std::ofstream(fresh) << "# from the network manager\nnameserver 198.51.100.9\n";
    std::filesystem::rename(fresh, resolvConf_);
    EXPECT_EQ(waitFor(managed), managed);
    ASSERT_TRUE(record() && record()->resolvConf);
    applier->revert();
    // The text from the rename, which came last, and neither the one written in place nor the
    // content at the start.
    EXPECT_EQ(resolvConf(), "# from the network manager\nnameserver 198.51.100.9\n");
    EXPECT_FALSE(std::filesystem::exists(state_ / "resolv.conf.backup"));
}

TEST_F(Applier, MatchDomainsGoToResolvedAsRoutingDomains) {
    auto s = settings();
    s.dnsSettings->matchDomains = std::vector<std::string>{"corp.example.com"};
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(s));
    EXPECT_EQ(resolved_->domains[42], (std::vector<LinkDomain>{{"corp.example.com", true}}));
    // Names outside the match domains must keep going to the servers of other links, so this link
    // is not made the default for DNS.
    EXPECT_FALSE(resolved_->defaultRoute[42]);
}

TEST_F(Applier, BadSettingsTouchNothing) {
    auto s = settings();
    // The remote address ends up in a policy rule as a /32, so a host name cannot be used. It is
    // refused before the TUN is opened, which leaves nothing to roll back.
    s.tunnelRemoteAddress = "vpn.example.com";
    auto applier = makeSystemSettingsApplier(state_, options());
    EXPECT_TRUE(applier->apply(s));
    EXPECT_EQ(tun_.opened, 0);
    EXPECT_TRUE(routing_->calls.empty());
}

// A crash: the applier's process dies without reverting.
TEST_F(Applier, RecoveryAfterCrashUndoesOnlyTheRecord) {
    resolved_->running = false;
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    crash(std::move(applier));
    // Makes sure crash() really left the settings in place; otherwise the undo below would pass
    // without having done anything.
    ASSERT_EQ(routing_->state, with(kForeign, kApplied));
    ASSERT_NE(resolvConf(), "nameserver 192.0.2.1\n");

    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n");
    EXPECT_FALSE(routing_->tunLinks.count(42)) << "the leftover TUN is removed";
    for (const auto& call : routing_->deletions()) {
        // The first seven characters are "delete ", so "delete rule 4 pref 100 table 200" becomes
        // "rule 4 pref 100 table 200", the form used in kForeign.
        EXPECT_FALSE(kForeign.count(call.substr(7))) << call;
    }
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
    EXPECT_FALSE(std::filesystem::exists(state_ / "resolv.conf.backup"));

    routing_->calls.clear();
    EXPECT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_TRUE(routing_->calls.empty()) << "a second run finds nothing to do";
}

TEST_F(Applier, RecoveryRevertsTheResolvedLink) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    crash(std::move(applier));
    ASSERT_FALSE(resolved_->dns.empty());
    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    // Exactly one call: reverting the link drops its servers, domains and default route together.
    EXPECT_EQ(resolved_->calls, std::vector<std::string>{"RevertLink 42"});
    EXPECT_TRUE(resolved_->dns.empty());
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n") << "the resolver file was never touched";
}

TEST_F(Applier, RecoveryKeepsWhatItCouldNotUndo) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    crash(std::move(applier));
    routing_->failing.insert("rule 4 pref 31340 fwmark 2054553601 to 203.0.113.10/32 table 254");
    auto failed = undoRecordedSettings(state_, options());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("policy rule"), std::string::npos);
    auto left = record();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->rules.size(), 1u);
    // One refused deletion does not stop the undo. The rest is still removed, and the record is
    // cut down to the rule that is left.
    EXPECT_TRUE(left->routes.empty());
    // Succeeds although the refusal was not cleared here: the fake refuses an entry once, and the
    // first undo used that up. The shortened record is enough to finish the job.
    EXPECT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_EQ(routing_->state, kForeign);
}

// A stop that could not undo everything (here: the descriptor table was
// full, so the resolver file could not be looked at) leaves its record; the
// next tunnel tries the undo again and does not start over what it could not
// undo, so the original resolver file is never lost.
TEST_F(Applier, LeftoverOfAnEarlierTunnelIsRetriedNeverOverwritten) {
#if defined(ZAVO_SANITIZE_UNDEFINED)
    GTEST_SKIP() << "UBSan checks each virtual call's object through a pipe, which the full descriptor table refuses";
#endif
    resolved_->running = false;
    const std::string original = resolvConf();
    auto first = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(first->apply(settings()));
    const std::string managed = resolvConf();
    ASSERT_NE(managed, original);
    {
        // In effect until the end of the block. The checks after it open files themselves, so they
        // have to stay outside.
        testing::DescriptorsExhausted full;
        first.reset();  // the stop reverts
    }
    EXPECT_EQ(resolvConf(), managed);
    ASSERT_TRUE(record() && record()->resolvConf);
    ASSERT_TRUE(std::filesystem::exists(state_ / record()->resolvConf->backupFile));

    // Still stuck at the next start: it is refused and changes nothing.
    auto second = makeSystemSettingsApplier(state_, options());
    // Declared outside the block so that the message can be examined once descriptors are
    // available again.
    std::optional<std::string> refused;
    {
        testing::DescriptorsExhausted full;
        refused = second->apply(settings());
    }
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("earlier tunnel"), std::string::npos) << *refused;
    // The one TUN counted is that of the first applier: the leftover is dealt with before a new
    // one is opened.
    EXPECT_EQ(tun_.opened, 1) << "no new TUN over a leftover";
    ASSERT_TRUE(record() && record()->resolvConf);
    EXPECT_EQ(resolvConf(), managed);

    // Once it can be undone, the start goes ahead over a clean system.
    ASSERT_FALSE(second->apply(settings()));
    EXPECT_EQ(resolvConf(), managed);
    second->revert();
    // Shows that the new backup was taken after the undo. A copy made while the file still held
    // the tunnel's servers would have replaced the original for good.
    EXPECT_EQ(resolvConf(), original);
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
}

TEST_F(Applier, RecoveryLeavesALinkThatIsNotOurTun) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    crash(std::move(applier));
    // The index now belongs to some other device.
    routing_->tunLinks.clear();
    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    // A recorded index alone does not prove that the link is the tunnel's. Other deletions are
    // allowed here; removing the device is not.
    for (const auto& call : routing_->calls) EXPECT_NE(call, "delete link 42");
}

TEST_F(Applier, UnreadableRecordsTouchNothing) {
    // The lambda keeps the text of a valid record and lets its applier go out of scope, which
    // reverts. The cases below therefore start with a clean system and no record.
    const std::string good = [&] {
        auto applier = makeSystemSettingsApplier(state_, options());
        EXPECT_FALSE(applier->apply(settings()));
        std::string text;
        readSmallFile(state_ / kRecordFileName, text, 1 << 20);
        return text;
    }();
    const std::string cases[] = {
        good.substr(0, good.size() / 2),                  // torn
        "",                                               // empty
        std::string("{\"version\": 7}"),                  // unknown
        std::string(5000, '\xff'),                        // garbage
    };
    for (const auto& text : cases) {
        // Removes the file set aside by the previous case, so that the check further down proves
        // this case was set aside too.
        std::filesystem::remove(state_ / (std::string(kRecordFileName) + ".unreadable"));
        ASSERT_FALSE(writeFileAtomically(state_, kRecordFileName, text));
        routing_->calls.clear();
        auto failed = undoRecordedSettings(state_, options());
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find("nothing was undone"), std::string::npos) << *failed;
        EXPECT_TRUE(routing_->calls.empty());
        EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
        EXPECT_TRUE(std::filesystem::exists(state_ / (std::string(kRecordFileName) + ".unreadable")));
        // The next start has nothing to complain about.
        EXPECT_FALSE(undoRecordedSettings(state_, options()));
    }
}

// Attacker tests: a record anyone could have written, or one that names a
// file other than the resolver file, is not acted on.
TEST_F(Applier, RecordInAnOpenDirectoryIsNotTrusted) {
    resolved_->running = false;
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    crash(std::move(applier));
    ::chmod(state_.c_str(), 0777);
    routing_->calls.clear();
    auto failed = undoRecordedSettings(state_, options());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("nothing was undone"), std::string::npos) << *failed;
    EXPECT_TRUE(routing_->calls.empty());
    ::chmod(state_.c_str(), 0700);
    // The refusal left the record where it was, unlike an unreadable one, which is renamed. Once
    // the directory is private again, the same file is accepted and undone.
    EXPECT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_EQ(routing_->state, kForeign);
}

TEST_F(Applier, RecordNamingAnotherFileIsRefused) {
    const auto victim = root_ / "victim";
    std::ofstream(victim) << "precious\n";
    ASSERT_FALSE(prepareStateDirectory(state_));
    AppliedRecord forged;
    // A rule that would be acceptable by itself. The empty call list at the end shows that a bad
    // file entry rejects the whole record, not just the part about the file.
    forged.rules = {{RecordedRule::Kind::tunnelTable, AF_INET, std::nullopt}};
    RecordedResolvConf file;
    file.path = victim.string();
    // Says that there was no file before the tunnel, so undoing it would mean deleting the path.
    file.original = RecordedResolvConf::Original::absent;
    file.written = "precious\n";  // "ours", so it would be removed
    forged.resolvConf = file;
    ASSERT_FALSE(writeFileAtomically(state_, kRecordFileName, encodeRecord(forged)));
    auto failed = undoRecordedSettings(state_, options());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("nothing was undone"), std::string::npos) << *failed;
    EXPECT_TRUE(std::filesystem::exists(victim));
    EXPECT_TRUE(routing_->calls.empty());
}

TEST_F(Applier, NoStateDirectoryNothingToUndo) {
    EXPECT_FALSE(undoRecordedSettings(root_ / "never-made", options()));
    EXPECT_TRUE(routing_->calls.empty());
}

TEST_F(Applier, LeftoverTemporaryRecordIsIgnored) {
    ASSERT_FALSE(prepareStateDirectory(state_));
    // The torn text under the temporary name stands for a write that stopped before its rename. It
    // must be neither read as a record nor reported as an error, and the undo clears it away.
    std::ofstream(state_ / ("." + std::string(kRecordFileName) + ".tmp")) << "{\"version\": 1, \"tun\"";
    EXPECT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_TRUE(routing_->calls.empty());
    EXPECT_FALSE(std::filesystem::exists(state_ / ("." + std::string(kRecordFileName) + ".tmp")));
}

}  // namespace
}  // namespace zavo::netext::system

namespace zavo::netext::system {
namespace {

// The unit's protection of kernel tunables makes /proc/sys a read-only bind
// mount; here the same is done to a stand-in of the device's disable_ipv6
// file, in a mount namespace of a child of our own.
TEST(TunIPv6, ReadOnlyKnobMeansBlockedNeverCarried) {
    char pattern[] = "/tmp/zavo-ipv6-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto knob = dir / "disable_ipv6";
    auto write = [&](const char* value) { std::ofstream(knob, std::ios::trunc) << value; };
    auto read = [&] {
        std::string text;
        readSmallFile(knob, text, 64);
        return text;
    };

    write("1\n");
    // The call does more than look: it finds IPv6 disabled, writes 0 and reports that the TUN
    // carries IPv6.
    EXPECT_EQ(tunIPv6(knob), IPv6OnTun::carried);
    EXPECT_EQ(read(), "0\n") << "turned on";
    EXPECT_EQ(tunIPv6(knob), IPv6OnTun::carried) << "already on";
    EXPECT_EQ(tunIPv6(dir / "missing"), IPv6OnTun::blocked);

    if (::geteuid() != 0) {
        // The skip returns from the test at once, so the directory has to be removed first. The
        // checks above have run for every user by then.
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "a read-only bind mount needs root";
    }
    // With a read-only file, 1 cannot be changed and means blocked, while 0 needs no write and
    // still means carried.
    for (const char* value : {"1\n", "0\n"}) {
        write(value);
        // The mounts are made in a child, because unshare moves the calling process into the new
        // namespace and the test runner should keep its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The root is made private first, so the mounts do not spread back to the parent's
            // namespace. The file is then bound onto itself and made read-only by a second call,
            // as a plain bind ignores the read-only flag. The child leaves through _exit, which
            // skips the exit handlers and buffered output it inherited from the test runner.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(knob.c_str(), knob.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, knob.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                ::_exit(10);
            }
            ::_exit(static_cast<int>(tunIPv6(knob)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Status 10 is reserved for a failed setup; the values of IPv6OnTun must stay different
        // from it, since the child returns its result as the exit status.
        ASSERT_NE(WEXITSTATUS(status), 10) << "could not set up the read-only mount";
        const auto expected = value[0] == '1' ? IPv6OnTun::blocked : IPv6OnTun::carried;
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(expected)) << "disable_ipv6 was " << value;
        // Read in the parent, where the file is an ordinary writable one: it is the same file, so
        // a write by the child would show here.
        EXPECT_EQ(read(), value) << "unchanged";
    }
    // The bind mounts disappeared with the child's namespace, so nothing is mounted on the file
    // any more and it can be deleted.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zavo::netext::system
