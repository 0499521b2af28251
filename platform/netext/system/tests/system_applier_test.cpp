#include "zavo/netext/system/system_applier.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes.hpp"
#include "zavo/netext/system/applied_record.hpp"
#include "zavo/netext/system/resolv_conf.hpp"

namespace zavo::netext::system {
namespace {

using testing::descriptorOpen;
using testing::FakeResolved;
using testing::FakeRouting;
using testing::FakeTun;

// Entries of the system that are not ours; nothing may ever touch them.
const std::set<std::string> kForeign = {
    "route table 254 0.0.0.0/0 dev 2",
    "rule 4 pref 100 table 200",
    "address 2 198.51.100.1/24",
};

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
    "rule 4 pref 31340 to 203.0.113.10/32 table 254",
    "rule 4 pref 31350 not fwmark 2054553601 table 31350",
    "rule 6 pref 31350 not fwmark 2054553601 table 31350",
};

std::set<std::string> with(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

class Applier : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zavo-applier-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        state_ = root_ / "state";
        resolvConf_ = root_ / "resolv.conf";
        std::ofstream(resolvConf_) << "nameserver 192.0.2.1\n";
        routing_ = std::make_shared<FakeRouting>();
        routing_->state = kForeign;
        resolved_ = std::make_shared<FakeResolved>();
        tun_.routing = routing_.get();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    SystemApplierOptions options() {
        SystemApplierOptions o;
        o.resolvConfPath = resolvConf_;
        o.routing = routing_;
        o.resolved = resolved_;
        o.openTun = tun_.opener();
        return o;
    }
    std::optional<AppliedRecord> record() {
        std::string text;
        if (readSmallFile(state_ / kRecordFileName, text, 1 << 20) != ReadResult::ok) return std::nullopt;
        return decodeRecord(text);
    }
    std::string resolvConf() {
        std::string text;
        readSmallFile(resolvConf_, text, 1 << 20);
        return text;
    }

    std::filesystem::path root_, state_, resolvConf_;
    std::shared_ptr<FakeRouting> routing_;
    std::shared_ptr<FakeResolved> resolved_;
    FakeTun tun_;
};

TEST_F(Applier, AppliesAndRevertsExactly) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    EXPECT_EQ(routing_->state, with(kForeign, kApplied));
    EXPECT_EQ(applier->interfaceName(), "zavo0");
    EXPECT_TRUE(descriptorOpen(applier->tunDescriptor()));
    EXPECT_NE(std::find(routing_->calls.begin(), routing_->calls.end(), "link 42 mtu 1380 qlen 4096 up"),
              routing_->calls.end());
    // systemd-resolved runs: link DNS, the routing domain "~." and the default route.
    EXPECT_EQ(resolved_->dns[42], std::vector<std::string>{"192.0.2.53"});
    EXPECT_EQ(resolved_->domains[42], (std::vector<LinkDomain>{{".", true}}));
    EXPECT_TRUE(resolved_->defaultRoute[42]);
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n");
    auto onDisk = record();
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->rules.size(), 3u);
    EXPECT_TRUE(onDisk->resolved);

    const int fd = applier->tunDescriptor();
    applier->revert();
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_TRUE(resolved_->dns.empty());
    EXPECT_FALSE(descriptorOpen(fd));
    EXPECT_EQ(applier->tunDescriptor(), -1);
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
    applier->revert();
    EXPECT_EQ(routing_->state, kForeign);
}

TEST_F(Applier, RecordsEachChangeBeforeMakingIt) {
    auto applier = makeSystemSettingsApplier(state_, options());
    int checked = 0;
    routing_->beforeChange = [&](const std::string& change) {
        auto onDisk = record();
        ASSERT_TRUE(onDisk) << "no record before " << change;
        FakeRouting names;
        AppliedRecord r = *onDisk;
        for (const auto& a : r.addresses) names.addAddress(a.interfaceIndex, a.address);
        for (const auto& x : r.routes) names.addRoute(x.spec());
        for (const auto& x : r.rules) names.addRule(x.spec());
        EXPECT_TRUE(names.state.count(change)) << change << " is not in the record yet";
        ++checked;
    };
    ASSERT_FALSE(applier->apply(settings()));
    EXPECT_EQ(checked, static_cast<int>(kApplied.size()));
}

TEST_F(Applier, FailedFirstApplyLeavesNothing) {
    routing_->failing.insert("rule 6 pref 31350 not fwmark 2054553601 table 31350");
    auto applier = makeSystemSettingsApplier(state_, options());
    auto failed = applier->apply(settings());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("policy rule"), std::string::npos) << *failed;
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_FALSE(descriptorOpen(tun_.lastDescriptor));
    EXPECT_EQ(applier->tunDescriptor(), -1);
    EXPECT_TRUE(resolved_->calls.empty());
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
}

TEST_F(Applier, RefusedDNSRollsBackThisCall) {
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
    changed.ipv6Settings->includedRoutes.clear();
    routing_->calls.clear();
    ASSERT_FALSE(applier->apply(changed));
    EXPECT_EQ(tun_.opened, 1);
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
    ASSERT_FALSE(applier->apply(matchOnly));
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n");
    applier->revert();
}

TEST_F(Applier, MatchDomainsGoToResolvedAsRoutingDomains) {
    auto s = settings();
    s.dnsSettings->matchDomains = std::vector<std::string>{"corp.example.com"};
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(s));
    EXPECT_EQ(resolved_->domains[42], (std::vector<LinkDomain>{{"corp.example.com", true}}));
    EXPECT_FALSE(resolved_->defaultRoute[42]);
}

TEST_F(Applier, BadSettingsTouchNothing) {
    auto s = settings();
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
    (void)applier.release();  // never reverted
    ASSERT_EQ(routing_->state, with(kForeign, kApplied));
    routing_->calls.clear();

    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_EQ(routing_->state, kForeign);
    EXPECT_EQ(resolvConf(), "nameserver 192.0.2.1\n");
    EXPECT_FALSE(routing_->tunLinks.count(42)) << "the leftover TUN is removed";
    for (const auto& call : routing_->deletions()) {
        EXPECT_FALSE(kForeign.count(call.substr(7))) << call;
    }
    EXPECT_FALSE(std::filesystem::exists(state_ / kRecordFileName));
    EXPECT_FALSE(std::filesystem::exists(state_ / "resolv.conf.backup"));

    routing_->calls.clear();
    EXPECT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_TRUE(routing_->calls.empty()) << "a second run finds nothing to do";
}

TEST_F(Applier, RecoveryKeepsWhatItCouldNotUndo) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    (void)applier.release();
    routing_->failing.insert("rule 4 pref 31340 to 203.0.113.10/32 table 254");
    auto failed = undoRecordedSettings(state_, options());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("policy rule"), std::string::npos);
    auto left = record();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->rules.size(), 1u);
    EXPECT_TRUE(left->routes.empty());
    EXPECT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_EQ(routing_->state, kForeign);
}

TEST_F(Applier, RecoveryLeavesALinkThatIsNotOurTun) {
    auto applier = makeSystemSettingsApplier(state_, options());
    ASSERT_FALSE(applier->apply(settings()));
    (void)applier.release();
    // The index now belongs to some other device.
    routing_->tunLinks.clear();
    ASSERT_FALSE(undoRecordedSettings(state_, options()));
    for (const auto& call : routing_->calls) EXPECT_NE(call, "delete link 42");
}

TEST_F(Applier, UnreadableRecordsTouchNothing) {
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

TEST_F(Applier, LeftoverTemporaryRecordIsIgnored) {
    ASSERT_FALSE(prepareStateDirectory(state_));
    std::ofstream(state_ / ("." + std::string(kRecordFileName) + ".tmp")) << "{\"version\": 1, \"tun\"";
    EXPECT_FALSE(undoRecordedSettings(state_, options()));
    EXPECT_TRUE(routing_->calls.empty());
    EXPECT_FALSE(std::filesystem::exists(state_ / ("." + std::string(kRecordFileName) + ".tmp")));
}

}  // namespace
}  // namespace zavo::netext::system
