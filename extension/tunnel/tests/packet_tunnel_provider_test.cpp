/*
 * Drives a real PacketTunnelProvider and NativeRoutingAdapter against in-memory fakes. The profile
 * vault is a map, the core is a FakeCore that keeps the arguments of its last start, and the
 * adapter's queue is a ManualQueue whose work runs when a test drains it. A test builds the
 * provider with make(), starts it, drains the queue, delivers a network path if the start is
 * waiting for one, and then reads what the fakes recorded. Draining between steps is what lets a
 * test tell work done on the caller's thread from work put on the queue.
 */
#include "zavo/tunnel/packet_tunnel_provider.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "fakes.hpp"
#include "profiles.hpp"
#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/profile_import/zavo_provider_metadata.hpp"
#include "zavo/tunnel_status/tunnel_statistics.hpp"

namespace zavo {
namespace {

using testing::FakeCore;
using testing::ManualQueue;

// Must equal the number in kAccount, because a start is refused when the attached uid is not the
// one the account names; uids 1001 and 0 are used below to make them disagree.
constexpr uid_t kOwner = 1000;
const std::string kAccount = "user/1000/profile/6f1c1d2e-8a7b-4c3d-9e0f-112233445566";

std::string profileText(const std::string& extraPeerLine = "") {
    return "[Interface]\nPrivateKey = " + testing::keyA +
           "\nAddress = 192.0.2.2/24\nDNS = 192.0.2.1\n\n[Peer]\nPublicKey = " + testing::keyF +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.1:51820\n" + extraPeerLine;
}

// Records what the provider asks of the session manager.
class RecordingHost final : public netext::TunnelProvider::Host {
public:
    void setTunnelNetworkSettings(std::optional<netext::TunnelNetworkSettings> settings,
                                  netext::TunnelProvider::SettingsCompletion completion) override {
        applied.push_back(std::move(settings));
        completion(std::nullopt);
    }
    void reassertingChanged(bool) override {}
    void cancelTunnel(std::optional<netext::PlatformError>) override {}
    std::vector<std::optional<netext::TunnelNetworkSettings>> applied;
};

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        logFile = std::tmpfile();
        vault[kAccount] = profileText();
    }
    void TearDown() override {
        // The provider goes first because its logger writes to logFile.
        provider.reset();
        std::fclose(logFile);
    }

    void make(std::optional<netext::ProviderDictionary> dictionary, uid_t owner = kOwner) {
        PacketTunnelProvider::Dependencies deps;
        deps.loadProfile = [this](const std::string& account) {
            // Noted before the lookup, so a read that fails is counted too.
            loads.push_back(account);
            const auto it = vault.find(account);
            if (it == vault.end()) throw DomainError("VelkoraVault", -25300, "not found");
            return it->second;
        };
        deps.makeAdapter = [this](std::weak_ptr<RoutingAdapterHost> adapterHost) {
            NativeRoutingAdapter::Dependencies a;
            a.queue = queue->view();
            a.core = core;
            a.lease = &lease;
            // The adapter owns the monitor; the fixture keeps a bare pointer so that startTunnel()
            // can deliver a path, and it is valid only while the adapter keeps the monitor alive.
            a.makeMonitor = [this] {
                auto m = std::make_unique<path::FakePathMonitor>();
                monitor = m.get();
                return m;
            };
            a.findTunnelDescriptor = [] { return 9; };
            a.interfaceIndex = testing::indexTable({{"wl0", 3}});
            // Yields the mode's raw value instead of a policy document, so a test can read the
            // chosen mode straight from the core's recorded start.
            a.policyJSON = [](const RoutingSettings& s, bool) { return std::string(rawValue(s.mode)); };
            ++adaptersMade;
            return std::make_unique<NativeRoutingAdapter>(std::move(adapterHost), std::move(a));
        };
        deps.logger = log::Logger(log::kPacketTunnelSubsystem, log::kTransportCategory,
                                  log::LoggerOptions{"/nonexistent/journal", logFile});
        provider = std::make_unique<PacketTunnelProvider>(std::move(deps));
        netext::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = "com.zavovpn.ZavoMac.PacketTunnelSystem";
        protocol.providerConfiguration = std::move(dictionary);
        provider->attach(owner, std::move(protocol), host);
    }

    // Starts the tunnel and runs it as far as it goes. The outer optional is empty while the
    // completion has not been called; the inner one is empty on success and holds the error
    // otherwise. A good start therefore gives a set outer value and an empty inner one.
    std::optional<std::optional<netext::PlatformError>> startTunnel() {
        std::optional<std::optional<netext::PlatformError>> result;
        provider->startTunnel(std::nullopt, [&result](std::optional<netext::PlatformError> e) { result = e; });
        queue->drain();
        // A monitor without a result means the adapter is waiting for its first network path; a
        // start that has already failed skips this.
        if (monitor && !result) {
            monitor->deliver(testing::pathWith({testing::wifi()}));
            queue->drain();
        }
        return result;
    }
    // Reads the whole log from the start. The loop runs to end of file, which is also what allows
    // the logger to write to the same stream again afterwards.
    std::string logged() {
        std::fflush(logFile);
        std::rewind(logFile);
        std::string text;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, logFile)) text += buffer;
        return text;
    }
    // An empty result means the provider answered with no data; a handler that never answered
    // fails the EXPECT_TRUE instead, so the two cannot be confused.
    std::optional<netext::Bytes> message(netext::Bytes data) {
        std::optional<netext::Bytes> reply;
        bool answered = false;
        provider->handleAppMessage(std::move(data), [&](std::optional<netext::Bytes> r) {
            reply = std::move(r);
            answered = true;
        });
        queue->drain();
        EXPECT_TRUE(answered);
        return reply;
    }

    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    // The adapter holds a bare pointer to this, so it must outlive the provider, which TearDown()
    // destroys first.
    RoutingRuntimeLease lease;
    path::FakePathMonitor* monitor = nullptr;
    std::map<std::string, std::string> vault;
    std::vector<std::string> loads;
    int adaptersMade = 0;
    std::FILE* logFile = nullptr;
    std::unique_ptr<PacketTunnelProvider> provider;
};

netext::ProviderDictionary dictionary(const std::string& account = kAccount) {
    return ZavoProviderMetadata::importDictionary(account, "6f1c1d2e-8a7b-4c3d-9e0f-112233445566");
}

TEST_F(ProviderTest, StartsWithTheDefaultRoutingWhenNoneIsStored) {
    make(dictionary());
    const auto result = startTunnel();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(loads, std::vector<std::string>{kAccount});
    ASSERT_TRUE(core->lastStart);
    // The default mode's raw value, passed through by the fixture's policyJSON; the 9 below comes
    // from findTunnelDescriptor.
    EXPECT_EQ(core->lastStart->policy, "full");
    EXPECT_EQ(core->lastStart->descriptor, 9);
    ASSERT_EQ(host->applied.size(), 1u);
    EXPECT_EQ(logged(), "");
}

// The vault is read on the adapter's queue, never on the caller's thread
// (the service's loop, which a slow vault lock must not hold up).
TEST_F(ProviderTest, TheProfileIsLoadedOnTheAdapterQueue) {
    make(dictionary());
    std::optional<std::optional<netext::PlatformError>> result;
    provider->startTunnel(std::nullopt, [&result](std::optional<netext::PlatformError> e) { result = e; });
    // Nothing has drained the queue yet, so an entry here could only come from a read made inside
    // startTunnel() itself.
    EXPECT_TRUE(loads.empty()) << "read on the caller's thread";
    EXPECT_FALSE(result);
    queue->drain();
    EXPECT_EQ(loads, std::vector<std::string>{kAccount});
}

TEST_F(ProviderTest, RejectedConfigurationsFailWithCode3AndOneLogLine) {
    struct Case {
        const char* name;
        std::function<std::optional<netext::ProviderDictionary>()> dictionary;
        uid_t owner = kOwner;
        // Found only when the vault is read, on the adapter's queue.
        bool fromVault = false;
    };
    const Case cases[] = {
        {"no dictionary", [] { return std::nullopt; }},
        {"schema version 1", [] {
             auto d = dictionary();
             d.insert_or_assign("schemaVersion", netext::ProviderValue::integer(1));
             return d;
         }},
        {"schema version as text", [] {
             auto d = dictionary();
             // A number written as text is refused as well; the value's type counts, not just its
             // content.
             d.insert_or_assign("schemaVersion", netext::ProviderValue::text("2"));
             return d;
         }},
        {"policy not data", [] {
             auto d = dictionary();
             d.insert_or_assign("splitTunnelPolicy", netext::ProviderValue::text("{}"));
             return d;
         }},
        {"routing settings undecodable", [] {
             auto d = dictionary();
             d.insert_or_assign("routingSettingsV1", netext::ProviderValue::data({'{'}));
             return d;
         }},
        {"no vault item", [] { return dictionary("user/1000/profile/00000000-0000-4000-8000-000000000000"); }, kOwner,
         true},
        {"malformed account", [] { return dictionary("user/1000/profile/../../etc"); }},
        // Another user's profile named in this user's configuration.
        {"account of another uid", [] { return dictionary(kAccount); }, 1001},
        {"root's configuration naming a user's profile", [] { return dictionary(kAccount); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fclose(logFile);
        logFile = std::tmpfile();
        loads.clear();
        adaptersMade = 0;
        make(c.dictionary(), c.owner);
        std::optional<netext::PlatformError> error;
        bool called = false;
        provider->startTunnel(std::nullopt, [&](std::optional<netext::PlatformError> e) {
            error = e;
            called = true;
        });
        // On the calling thread, before returning; a vault failure once the
        // queue has run.
        EXPECT_EQ(called, !c.fromVault);
        queue->drain();
        EXPECT_TRUE(called);
        EXPECT_EQ(error, PacketTunnelErrors::configurationRejected());
        // The literals pin the values callers see; the comparison above would still pass if
        // configurationRejected() itself changed.
        EXPECT_EQ(error->code, 3);
        EXPECT_EQ(error->domain, "ZavoVPN");
        EXPECT_EQ(error->localizedDescription, "Не удалось прочитать или применить VPN-профиль.");
        const auto text = logged();
        EXPECT_NE(text.find("Tunnel configuration was rejected"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        // The vault is read on the adapter's queue, so that case needs an adapter before it can
        // fail, hence 1; the others are refused before one is made, hence 0.
        EXPECT_EQ(adaptersMade, c.fromVault ? 1 : 0);  // the adapter is not touched (nor started)
        EXPECT_FALSE(core->lastStart);
        if (c.owner != kOwner) {
            EXPECT_TRUE(loads.empty());  // checked before the vault is read
        }
    }
}

// The vault read succeeds here and the parse fails, which still counts as a rejected configuration
// (3) and not as a failed start (2).
TEST_F(ProviderTest, UnparseableProfileIsCode3) {
    vault[kAccount] = "[Interface]\nnot a line\n";
    make(dictionary());
    const auto result = startTunnel();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PacketTunnelErrors::configurationRejected());
}

TEST_F(ProviderTest, AdapterFailuresAreCode2) {
    // Parses, but two peers fail the edition check inside the adapter's start.
    vault[kAccount] = profileText() + "\n[Peer]\nPublicKey = " + testing::keyA +
                      "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.2:51820\n";
    make(dictionary());
    const auto result = startTunnel();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PacketTunnelErrors::startFailed());
    EXPECT_EQ((*result)->localizedDescription, "Не удалось запустить транспорт AmneziaWG. Проверьте профиль и сеть.");
    // Unlike a rejected configuration, a failed start adds no line to this log.
    EXPECT_EQ(logged(), "");
}

TEST_F(ProviderTest, StopDuringAPendingStartIsCode2ThenStopCompletes) {
    make(dictionary());
    std::vector<std::string> order;
    provider->startTunnel(std::nullopt, [&](std::optional<netext::PlatformError> e) {
        // Any other error is recorded as "start ok" and so fails the comparison below as well.
        order.push_back(e && e->code == 2 ? "start failed" : "start ok");
    });
    // Takes the start up to its wait for a network path; none is delivered, so it is still pending
    // when the stop arrives.
    queue->drain();
    provider->stopTunnel(netext::StopReason::userInitiated, [&] { order.push_back("stopped"); });
    queue->drain();
    EXPECT_EQ(order, (std::vector<std::string>{"start failed", "stopped"}));
}

TEST_F(ProviderTest, StatisticsMessage) {
    make(dictionary());
    EXPECT_FALSE(message({0x01}));  // not started
    ASSERT_TRUE(startTunnel());
    // Only the single byte 0x01 asks for statistics; an empty message, a longer one or another
    // byte gets an empty answer.
    for (const auto& other : {netext::Bytes{}, netext::Bytes{0x01, 0x01}, netext::Bytes{0x02}, netext::Bytes{0x00}})
        EXPECT_FALSE(message(other)) << other.size();

    // Slot 0 is the last handshake, 1 the received bytes, 2 the sent bytes, and 7 is nonzero while
    // the core runs. With a handshake of 0 the reply leaves that field out.
    core->statValues = {0, 1200, 3400, 0, 0, 0, 0, 1};
    auto reply = message({0x01});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->end()), "{\"receivedBytes\":1200,\"sentBytes\":3400}");

    // A negative counter is reported as 0: received -1 becomes 0, while sent 5 and the handshake
    // pass unchanged.
    core->statValues = {1700000000, -1, 5, 0, 0, 0, 0, 1};
    reply = message({0x01});
    ASSERT_TRUE(reply);
    const auto decoded = TunnelStatistics::decodeJSON(std::string(reply->begin(), reply->end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->receivedBytes, 0u);
    EXPECT_EQ(decoded->sentBytes, 5u);
    EXPECT_EQ(decoded->lastHandshake, 1700000000.0);

    core->statValues[7] = 0;  // the core died
    EXPECT_FALSE(message({0x01}));

    // No completion: nothing at all happens.
    provider->handleAppMessage({0x01}, nullptr);
    EXPECT_TRUE(queue->ready.empty());
}

TEST_F(ProviderTest, StopOfAStartedTunnel) {
    make(dictionary());
    ASSERT_TRUE(startTunnel());
    bool stopped = false;
    provider->stopTunnel(netext::StopReason::userInitiated, [&] { stopped = true; });
    queue->drain();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(core->count("stop"), 1);
    // A stop also gives the lease back, and statistics are no longer answered with data.
    EXPECT_FALSE(lease.owner());
    EXPECT_FALSE(message({0x01}));
}

}  // namespace
}  // namespace zavo
