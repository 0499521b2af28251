/*
 * Drives NativeRoutingAdapter through starting, handover, loss of network, failure and stopping,
 * without real interfaces or waiting. The fixture passes fakes in as dependencies; a test starts
 * the adapter, delivers paths through the latest monitor and moves the manual clock, and the
 * helpers drain the queue so that the effects are there to check. Results of a start collect in
 * one list, while the fake core and host record what the adapter asked of them. The lease is
 * shared by the adapters of a test, so ownership of the runtime can be checked too. The last test
 * runs the real thread queue instead.
 */
#include "zavo/tunnel/native_routing_adapter.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "profiles.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/routing/dns_plan.hpp"

#include <condition_variable>
#include <mutex>

namespace zavo {
namespace {

using namespace std::chrono_literals;
using testing::baseProfile;
using testing::cellular;
using testing::ethernet;
using testing::FakeCore;
using testing::FakeHost;
using testing::ManualQueue;
using testing::available;
using testing::other;
using testing::pathWith;
using testing::wifi;

// "rebind(<direct DNS servers>,<ipv6>)" as the fake core records it.
std::string rebind(int ipv6) {
    std::string servers;
    for (const auto& s : RoutingDNSPlan::publicResolvers()) servers += (servers.empty() ? "" : ",") + s;
    return "rebind(" + servers + "," + std::to_string(ipv6) + ")";
}

// The adapter destroys its monitor on stop; the test reads the fake afterwards,
// so the adapter gets a forwarder and the test keeps the fake itself.
class ForwardingMonitor final : public path::PathMonitor {
public:
    explicit ForwardingMonitor(std::shared_ptr<path::FakePathMonitor> fake) : fake_(std::move(fake)) {}
    std::optional<std::string> start(std::shared_ptr<path::PathExecutor> executor, UpdateHandler handler) override {
        return fake_->start(std::move(executor), std::move(handler));
    }
    void cancel() override { fake_->cancel(); }

private:
    std::shared_ptr<path::FakePathMonitor> fake_;
};

// Members are destroyed in reverse order, so queue, core, host and lease must stay declared before
// adapter: its destructor may still stop the core and release the lease.
class AdapterTest : public ::testing::Test {
public:
    void SetUp() override { adapter = makeAdapter(); }

    std::unique_ptr<NativeRoutingAdapter> makeAdapter() {
        NativeRoutingAdapter::Dependencies deps;
        // Each adapter gets its own view, so shutting one down drops only its own work while the
        // clock and the other adapters go on.
        deps.queue = queue->view();
        deps.core = core;
        // A plain pointer to the fixture's single lease, which is what makes two adapters of one
        // test compete for it.
        deps.lease = &lease;
        // Every monitor made is kept, also after the adapter has dropped its forwarder, so a test
        // can still ask whether it was started or cancelled.
        deps.makeMonitor = [this] {
            monitors.push_back(std::make_shared<path::FakePathMonitor>());
            return std::make_unique<ForwardingMonitor>(monitors.back());
        };
        // Reads the member at call time, so a test may change descriptor after the adapter has
        // been made.
        deps.findTunnelDescriptor = [this] { return descriptor; };
        deps.interfaceIndex = testing::indexTable({{"wl0", 3}, {"en0", 4}, {"ww0", 5}, {"usb0", 6}, {"wl9", 0}});
        // Resolves nothing, so starts here depend on the profile's endpoint being a literal
        // address.
        deps.resolver = [](const std::string&, const std::string&, bool) { return std::nullopt; };
        // A tiny fixed format showing just the two inputs, so a test can compare the whole string.
        deps.policyJSON = [](const RoutingSettings& s, bool v6) {
            return std::string("{\"mode\":\"") + std::string(rawValue(s.mode)) + "\",\"v6\":" + (v6 ? "true" : "false") + "}";
        };
        return std::make_unique<NativeRoutingAdapter>(host, std::move(deps));
    }

    // Draining runs the request itself, but a valid start stays pending until a usable path is
    // delivered or the timeout fires. Only requests refused at once have their result when this
    // returns.
    void start(RoutingSettings routing = RoutingSettings::defaultSettings(),
               SplitTunnelPolicy policy = SplitTunnelPolicy::defaultPolicy(),
               AWGQuickConfiguration profile = baseProfile()) {
        adapter->start(std::move(profile), std::move(routing), std::move(policy),
                       [this](std::optional<AdapterStartError> e) { results.push_back(std::move(e)); });
        queue->drain();
    }
    // Needs a start that got as far as making a monitor; with an empty list back() is undefined. A
    // start refused for its settings makes none.
    path::FakePathMonitor& monitor() { return *monitors.back(); }
    void deliver(const path::Path& p) {
        monitor().deliver(p);
        queue->drain();
    }
    // Clears the recorded calls at the end, so the test sees only what happens after the start. A
    // failed ASSERT returns from this helper only, not from the test that called it.
    void startConnected(path::Path p = pathWith({wifi()})) {
        start();
        deliver(p);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0].has_value()) << results[0]->description;
        core->calls.clear();
    }
    std::optional<NativeRoutingStats> stats() {
        std::optional<NativeRoutingStats> out;
        // Tells an answer of nothing apart from no answer at all. The callback writes to locals by
        // reference, so it has to run within the drain below.
        bool answered = false;
        adapter->stats([&](std::optional<NativeRoutingStats> s) {
            out = s;
            answered = true;
        });
        queue->drain();
        EXPECT_TRUE(answered);
        return out;
    }
    void stop() {
        bool done = false;
        adapter->stop([&] { done = true; });
        queue->drain();
        EXPECT_TRUE(done);
    }
    // Gives nothing in three cases: no such result, a successful start, or an error that is not a
    // routing error. A comparison with an expected error therefore fails in each of them.
    std::optional<NativeRoutingError> routingErrorOf(std::size_t i) {
        if (i >= results.size() || !results[i]) return std::nullopt;
        return results[i]->routing;
    }

    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    RoutingRuntimeLease lease;
    std::vector<std::shared_ptr<path::FakePathMonitor>> monitors;
    // Handed to the core as it is; -1 plays the case where no tunnel descriptor is found.
    int descriptor = 7;
    std::unique_ptr<NativeRoutingAdapter> adapter;
    // One entry for each time a start completes; an empty entry means success.
    std::vector<std::optional<AdapterStartError>> results;
};

// The lease is taken and the monitor started by the request itself, while the core and the result
// wait for a path.
TEST_F(AdapterTest, StartsTheCoreOnceAPathArrives) {
    start();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(lease.owner(), adapter->runtimeToken());
    EXPECT_TRUE(monitor().started);
    deliver(pathWith({ethernet(), wifi()}));  // Wi-Fi wins over Ethernet
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].has_value());
    // The whole list is compared, because the interface index must be published before the core
    // starts.
    EXPECT_EQ(core->calls, (std::vector<std::string>{"setPhysicalInterface(3)", "start"}));
    ASSERT_TRUE(core->lastStart);
    EXPECT_EQ(core->lastStart->descriptor, 7);
    EXPECT_EQ(core->lastStart->addresses, "192.0.2.2");
    EXPECT_EQ(core->lastStart->tunnelDNS, "192.0.2.1");
    EXPECT_EQ(core->lastStart->policy, "{\"mode\":\"full\",\"v6\":false}");
    EXPECT_NE(core->lastStart->device.find("endpoint=203.0.113.1:51820\n"), std::string::npos);
    ASSERT_EQ(host->applied.size(), 1u);
    EXPECT_EQ(host->applied[0].tunnelRemoteAddress, "203.0.113.1");
    EXPECT_FALSE(host->reasserting);
    EXPECT_EQ(queue->pendingTimers(), 0u);  // timeout cancelled
    const auto s = stats();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->physicalTransport, "wifi");
}

// Wi-Fi comes first, then cellular, then Ethernet, whatever the order in the path; other kinds
// never count. An interface that is merely available is passed over, and so is one whose name has
// no index. The wl9 case carries index 9 in the path, but the lookup gives 0 and Ethernet is
// taken, so it is the lookup that decides.
TEST_F(AdapterTest, PhysicalPathRule) {
    const auto idx = testing::indexTable({{"wl0", 3}, {"en0", 4}, {"ww0", 5}, {"usb0", 6}});
    const struct {
        const char* name;
        path::Path path;
        std::optional<std::string> kind;
    } cases[] = {
        {"unsatisfied", path::Path{}, std::nullopt},
        {"only another type", pathWith({other()}), std::nullopt},
        {"cellular before ethernet", pathWith({ethernet(), cellular()}), "cellular"},
        {"ethernet", pathWith({other(), ethernet()}), "ethernet"},
        {"wifi without an index falls to ethernet", pathWith({wifi("wl9", 9), ethernet()}), "ethernet"},
        {"a cable plugged in takes over from wifi", pathWith({ethernet(), available(wifi())}), "ethernet"},
    };
    for (const auto& c : cases) {
        const auto p = physicalPath(c.path, idx);
        EXPECT_EQ(p ? std::optional(p->kind) : std::nullopt, c.kind) << c.name;
    }
    auto v6 = pathWith({ethernet()}, true);
    EXPECT_EQ(physicalPath(v6, idx), (PhysicalPath{"en0", 4, true, "ethernet"}));
}

// The path of kind other neither completes the start nor restarts the wait. 11 s leaves the start
// pending and one more second reaches the limit, since advance also fires timers due exactly at
// its target.
TEST_F(AdapterTest, TimesOutAfterTwelveSecondsWithoutAPath) {
    start();
    deliver(pathWith({other()}));  // a USB modem of type other never counts
    queue->advance(11s);
    EXPECT_TRUE(results.empty());
    queue->advance(1s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(routingErrorOf(0), NativeRoutingError::noPhysicalNetwork());
    EXPECT_FALSE(lease.owner());
    EXPECT_TRUE(monitor().cancelled);
    EXPECT_EQ(core->count("start"), 0);
}

// The path comes at 10 s and the settings are still open at 12 s, so the timeout ends the start: a
// usable path alone does not cancel it.
TEST_F(AdapterTest, TimeoutCountsFromTheRequestEvenWhileSettingsAreApplied) {
    host->autoComplete = false;
    start();
    queue->advance(10s);
    deliver(pathWith({wifi()}));
    queue->advance(2s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(routingErrorOf(0), NativeRoutingError::noPhysicalNetwork());
    // The index published for the Wi-Fi path has been withdrawn again.
    EXPECT_EQ(core->physicalIndex, 0);
    // The late settings completion of the dead session does nothing.
    host->completeSettings(std::nullopt);
    queue->drain();
    EXPECT_EQ(core->count("start"), 0);
    EXPECT_EQ(results.size(), 1u);
}

// While the first settings are open, a second path must not apply settings again, and the start
// must still complete exactly once.
TEST_F(AdapterTest, PathUpdatesWhileInstallingAreIgnored) {
    host->autoComplete = false;
    start();
    deliver(pathWith({wifi()}));
    deliver(pathWith({ethernet()}));
    EXPECT_EQ(host->applied.size(), 1u);
    host->completeSettings(std::nullopt);
    queue->drain();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}

// The refusal goes to the second caller only; the running session keeps its core untouched and
// still answers stats.
TEST_F(AdapterTest, SecondStartOfARunningAdapterFailsAndChangesNothing) {
    startConnected();
    start();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]->description, "Native routing core: already started");
    EXPECT_TRUE(core->calls.empty());
    EXPECT_TRUE(stats());
}

// The lease, not the adapter, guards the one routing runtime. A refused adapter is not used up:
// once the owner has stopped, the same object can start and take the lease.
TEST_F(AdapterTest, LeaseKeepsASecondAdapterOut) {
    startConnected();
    auto second = makeAdapter();
    std::optional<AdapterStartError> result;
    second->start(baseProfile(), RoutingSettings::defaultSettings(), SplitTunnelPolicy::defaultPolicy(),
                  [&](auto e) { result = e; });
    queue->drain();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->description, "Native routing core: another tunnel owns the routing runtime");
    // The refused adapter stops harmlessly: it owns nothing.
    bool stopped = false;
    second->stop([&] { stopped = true; });
    queue->drain();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(core->count("stop"), 0);
    EXPECT_EQ(lease.owner(), adapter->runtimeToken());
    stop();
    EXPECT_FALSE(lease.owner());
    // Without a path this start stays pending, but the lease is already taken at the request.
    second->start(baseProfile(), RoutingSettings::defaultSettings(), SplitTunnelPolicy::defaultPolicy(),
                  [&](auto e) { result = e; });
    queue->drain();
    EXPECT_EQ(lease.owner(), second->runtimeToken());
}

// However far the start got, a failure must leave the same state: one result, no published index,
// a free lease, no stats and no timer left running.
TEST_F(AdapterTest, FailuresDuringTheStartEndTheSession) {
    struct Case {
        const char* name;
        std::function<void(AdapterTest&)> arrange;
        std::string description;
    };
    const Case cases[] = {
        {"settings refused", [](AdapterTest& t) { t.host->autoComplete = false; }, "refused"},
        {"no descriptor", [](AdapterTest& t) { t.descriptor = -1; }, "macOS не предоставила дескриптор Packet Tunnel."},
        {"core fails", [](AdapterTest& t) {
             t.core->startResult = -1;
             t.core->errorText = "tunnel device: bad config";
         }, "Native routing core: tunnel device: bad config"},
        {"core fails silently", [](AdapterTest& t) { t.core->startResult = -1; }, "Native routing core: unknown native error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes are replaced before makeAdapter, which copies the pointers. Arranging
        // afterwards still works, because the adapter shares these objects and reads descriptor
        // only when it needs it.
        core = std::make_shared<FakeCore>();
        host = std::make_shared<FakeHost>();
        descriptor = 7;
        results.clear();
        adapter = makeAdapter();
        c.arrange(*this);
        start();
        deliver(pathWith({wifi()}));
        // Only the first case leaves the settings open; here the host refuses them, and its
        // message becomes the description unchanged.
        if (!host->autoComplete) {
            host->completeSettings(netext::PlatformError{"NEVPNErrorDomain", 1, "refused"});
            queue->drain();
        }
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0]);
        EXPECT_EQ(results[0]->description, c.description);
        EXPECT_EQ(core->physicalIndex, 0);
        EXPECT_FALSE(lease.owner());
        // A core that never ran, or whose start failed, is not stopped.
        EXPECT_EQ(core->count("stop"), 0);
        EXPECT_FALSE(stats());
        EXPECT_EQ(queue->pendingTimers(), 0u);
    }
}

// The build needs a path, so a bad MTU shows up only after one arrives, when the index is already
// published. That is why it has to be taken back.
TEST_F(AdapterTest, BuildErrorsArriveAfterAPathAndUnpublishTheIndex) {
    auto p = baseProfile();
    p.interface["mtu"] = "9001";  // refused by the profile check the build runs
    start(RoutingSettings::defaultSettings(), SplitTunnelPolicy::defaultPolicy(), p);
    deliver(pathWith({wifi()}));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->description, MacProfileError::unsupportedProfile().errorDescription());
    // Unpublished by the failed step, then again by the stop it runs.
    EXPECT_EQ(core->calls, (std::vector<std::string>{"setPhysicalInterface(3)", "setPhysicalInterface(0)",
                                                     "setPhysicalInterface(0)"}));
    EXPECT_TRUE(host->applied.empty());

    auto twoPeers = baseProfile();
    twoPeers.peers.push_back(twoPeers.peers[0]);
    // The same adapter starts again after a failed start; its new result is added as the second
    // entry.
    start(RoutingSettings::defaultSettings(), SplitTunnelPolicy::defaultPolicy(), twoPeers);
    deliver(pathWith({wifi()}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(results[1]->routing);  // the profile check's own error
}

// Unlike a bad MTU, these are refused during the first drain, with no path delivered: an
// include-only policy without routes, and a malformed key.
TEST_F(AdapterTest, InvalidSettingsFailAtOnce) {
    SplitTunnelPolicy empty;
    empty.mode = SplitTunnelMode::includeOnly;
    start(RoutingSettings::defaultSettings(), empty);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(lease.owner());
    // Refused before any monitor was made.
    EXPECT_TRUE(monitors.empty());
    auto badKey = baseProfile();
    badKey.peers[0]["publickey"] = "x";
    start(RoutingSettings::defaultSettings(), SplitTunnelPolicy::defaultPolicy(), badKey);
    EXPECT_EQ(routingErrorOf(1), NativeRoutingError::invalidKey());
    EXPECT_FALSE(lease.owner());
}

TEST_F(AdapterTest, StopDuringAPendingStartReportsStoppedFirst) {
    host->autoComplete = false;
    start();
    deliver(pathWith({wifi()}));
    std::vector<std::string> order;
    adapter->stop([&] { order.push_back("stop"); });
    // Cleared after the stop call, so the single result found below must come from the drain.
    results.clear();
    queue->drain();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(routingErrorOf(0), NativeRoutingError::stopped());
    EXPECT_EQ(order, std::vector<std::string>{"stop"});
    host->completeSettings(std::nullopt);  // late: generation changed
    queue->drain();
    EXPECT_EQ(core->count("start"), 0);
    EXPECT_FALSE(lease.owner());
}

// The core is stopped first and the index withdrawn after that. A second stop still calls back,
// which the helper checks, but does not reach the core again.
TEST_F(AdapterTest, StopOfARunningCore) {
    startConnected();
    stop();
    EXPECT_EQ(core->calls, (std::vector<std::string>{"stop", "setPhysicalInterface(0)"}));
    EXPECT_FALSE(lease.owner());
    EXPECT_FALSE(stats());
    EXPECT_TRUE(monitor().cancelled);
    stop();  // again: harmless
    EXPECT_EQ(core->count("stop"), 1);
}

TEST_F(AdapterTest, StatsBeforeStartAndClamping) {
    EXPECT_FALSE(stats());
    start();
    EXPECT_FALSE(stats());  // not started yet
    deliver(pathWith({wifi()}));
    // Negative counters must read as 0, or turning them into unsigned numbers would give huge
    // values: -5 becomes 0 received bytes, while 100 and 7 pass through. The last value, 0, reads
    // as not alive.
    core->statValues = {1700000000, -5, 100, -1, 7, 2, -3, 0};
    const auto s = stats();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lastHandshakeEpochSeconds, 1700000000);
    EXPECT_EQ(s->receivedBytes, 0u);
    EXPECT_EQ(s->sentBytes, 100u);
    EXPECT_EQ(s->directReceivedBytes, 0u);
    EXPECT_EQ(s->directSentBytes, 7u);
    EXPECT_EQ(s->vpnFlows, 2u);
    EXPECT_EQ(s->directFlows, 0u);
    EXPECT_FALSE(s->alive);
    // The path that completed the start does not count as a handover.
    EXPECT_EQ(s->handoverCount, 0u);
}

TEST_F(AdapterTest, Handover) {
    startConnected();
    deliver(pathWith({wifi()}));  // same path (another Wi-Fi network on the same interface): nothing
    EXPECT_TRUE(core->calls.empty());
    // Drops what the start recorded, so the history below holds just this handover: raised before
    // the rebind, lowered once it has worked.
    host->reassertingHistory.clear();
    deliver(pathWith({ethernet()}));
    // The new index is published before the rebind.
    EXPECT_EQ(core->calls, (std::vector<std::string>{"setPhysicalInterface(4)", rebind(0)}));
    EXPECT_EQ(core->lastRebindEndpoint, "public_key=" + testing::hexF + "\nendpoint=203.0.113.1:51820\n");
    EXPECT_EQ(host->reassertingHistory, (std::vector<bool>{true, false}));
    auto s = stats();
    EXPECT_EQ(s->handoverCount, 1u);
    EXPECT_EQ(s->physicalTransport, "ethernet");
    core->calls.clear();
    // IPv6 support is part of what makes a path the same, so this change rebinds and counts
    // although interface and index stay equal.
    deliver(pathWith({ethernet()}, true));  // gains IPv6 on the same interface
    EXPECT_EQ(core->calls, (std::vector<std::string>{"setPhysicalInterface(4)", rebind(1)}));
    EXPECT_EQ(stats()->handoverCount, 2u);
}

// A failed rebind leaves the adapter with no current path: the index is withdrawn, no transport is
// reported, the handover is not counted and the host stays in reasserting. The next path is then
// treated as new, even though it is the same Ethernet as before.
TEST_F(AdapterTest, FailedRebindSuspendsUntilTheNextPath) {
    startConnected();
    core->rebindResult = -1;
    deliver(pathWith({ethernet()}));
    EXPECT_EQ(core->calls,
              (std::vector<std::string>{"setPhysicalInterface(4)", rebind(0), "error", "suspend", "setPhysicalInterface(0)"}));
    EXPECT_TRUE(host->reasserting);
    auto s = stats();
    EXPECT_FALSE(s->physicalTransport);
    EXPECT_EQ(s->handoverCount, 0u);
    core->rebindResult = 0;
    // Cleared so that the count below sees the second attempt only.
    core->calls.clear();
    deliver(pathWith({ethernet()}));  // no current path: a handover again
    EXPECT_EQ(core->count(rebind(0)), 1);
    EXPECT_FALSE(host->reasserting);
    EXPECT_EQ(stats()->handoverCount, 1u);
}

TEST_F(AdapterTest, LossOfTheNetwork) {
    startConnected();
    // 5 s after the settings were applied: ignored (grace period).
    queue->advance(5s);
    // Set before the first loss, so only the grace period can be the reason that loss is ignored.
    core->statValues[0] = 1700000000;
    deliver(pathWith({}));
    EXPECT_EQ(core->count("suspend"), 0);
    EXPECT_FALSE(host->reasserting);
    // 13 s after, with a handshake seen: suspended.
    queue->advance(8s);
    deliver(pathWith({}));
    EXPECT_EQ(core->calls, (std::vector<std::string>{"suspend", "setPhysicalInterface(0)"}));
    EXPECT_TRUE(host->reasserting);
    EXPECT_FALSE(stats()->physicalTransport);
    // Back: a handover.
    core->calls.clear();
    // The same Wi-Fi as at the start, but the loss cleared the current path, so it still needs a
    // rebind.
    deliver(pathWith({wifi()}));
    EXPECT_EQ(core->calls, (std::vector<std::string>{"setPhysicalInterface(3)", rebind(0)}));
    EXPECT_FALSE(host->reasserting);
}

// 30 s is well past the grace period, so the missing handshake, a first stat of 0, is the only
// thing that holds the suspend back. The adapter goes on reporting the old transport.
TEST_F(AdapterTest, LossBeforeTheFirstHandshakeLeavesTheCoreAlone) {
    startConnected();
    queue->advance(30s);
    deliver(pathWith({}));
    EXPECT_TRUE(core->calls.empty());
    EXPECT_FALSE(host->reasserting);
    EXPECT_EQ(stats()->physicalTransport, "wifi");
}

TEST_F(AdapterTest, ModesSmartAndSitesIgnoreTheSplitPolicyOnTheDevice) {
    SplitTunnelPolicy include;
    include.mode = SplitTunnelMode::includeOnly;
    include.selectedRoutes = {CIDRRoute::parse("198.51.100.0/24")};
    auto smart = RoutingSettings::defaultSettings();
    smart.mode = RoutingMode::smart;
    start(smart, include);
    deliver(pathWith({wifi()}, true));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]) << results[0]->description;
    EXPECT_NE(core->lastStart->device.find("allowed_ip=0.0.0.0/0\n"), std::string::npos);
    EXPECT_EQ(core->lastStart->device.find("198.51.100.0/24"), std::string::npos);
    EXPECT_EQ(core->lastStart->policy, "{\"mode\":\"smart\",\"v6\":true}");
    EXPECT_EQ(core->lastStart->tunnelDNS, "192.0.2.1");
}

TEST_F(AdapterTest, ProviderGoneMeansNoStart) {
    start();
    // Drops the fixture's reference. The adapter does not keep the host alive, so the path that
    // follows finds no provider and starts nothing; the timeout still ends the request.
    host.reset();
    deliver(pathWith({wifi()}));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(core->count("start"), 0);
    queue->advance(12s);
    EXPECT_EQ(routingErrorOf(0), NativeRoutingError::noPhysicalNetwork());
}

TEST_F(AdapterTest, DestroyingARunningAdapterStopsTheCoreAndReleasesTheLease) {
    startConnected();
    adapter.reset();
    // Checked without a drain: the destructor does this work directly and cannot leave it to the
    // queue.
    EXPECT_EQ(core->calls, (std::vector<std::string>{"stop", "setPhysicalInterface(0)"}));
    EXPECT_FALSE(lease.owner());
}

// Runs on a real thread, so everything the work shares with the test is guarded by m.
TEST(SerialQueue, ThreadQueueRunsInOrderAndCancelsDelayedWork) {
    auto q = makeThreadSerialQueue(NativeRoutingAdapter::queueLabel);
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    auto cancelled = q->postAfter(std::chrono::milliseconds(1), [&] {
        std::lock_guard g(m);
        seen.push_back(-1);
    });
    cancelled->cancel();
    for (int i = 0; i < 100; ++i)
        q->post([&, i] {
            std::lock_guard g(m);
            seen.push_back(i);
        });
    q->postAfter(std::chrono::milliseconds(20), [&] {
        std::lock_guard g(m);
        seen.push_back(1000);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // The predicate also covers a notification sent before the wait begins. The 20 ms item is
    // posted last and must come last, which gives 100 numbers plus the 1000; a cancelled item that
    // ran anyway would make 102.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty() && seen.back() == 1000; }));
    ASSERT_EQ(seen.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    // The callbacks take m, so it is released before the queue is shut down.
    lock.unlock();
    q->shutdown();
    q->post([&] { seen.push_back(5); });  // after shutdown: dropped
    EXPECT_EQ(seen.size(), 101u);
}

}  // namespace
}  // namespace zavo
