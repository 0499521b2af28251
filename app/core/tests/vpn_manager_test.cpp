#include "zavo/app/vpn_manager.hpp"

#include <gtest/gtest.h>

#include "zavo/netext/control_protocol.hpp"

#include "zavo/app/mac_connection_state.hpp"
#include "zavo/app/service_preferences.hpp"
#include "zavo/app/main_thread_tunnel_control.hpp"
#include "zavo/app/testing/app_fakes.hpp"
#include "zavo/common/linux_wording.hpp"

#include <thread>
#include "zavo/profile_import/zavo_provider_metadata.hpp"

namespace zavo::app {
namespace {

using netext::VPNStatus;
using Text = VPNManager::Text;

using testing::FakeLegacy;
using testing::FakeVault;
using testing::TestControl;

// Equal endpoints give equal text, which the migration test relies on when it compares the vault's
// contents with profile().
std::string profile(const std::string& endpoint = "vpn.example.net:51820") { return testing::profileText(endpoint); }

// The manager over the in-memory service stand-ins (executor, control,
// vault, legacy store, activation requests).
struct VPNManagerTest : ::testing::Test, testing::FakeApp {
    // The optional tells a completion that never ran from one that reported false: the first fails
    // the test here, and value_or() then lets the caller go on without an exception.
    bool importText(const std::string& text) {
        std::optional<bool> result;
        vpn->importProfile(text, [&](bool ok) { result = ok; });
        executor.runUntilIdle();
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    }
    // Connects or disconnects, whichever the current state calls for. The completion means that
    // the request was handled, not that the tunnel is up: with holdStarts set it still runs while
    // the status is only connecting.
    void toggle() {
        bool done = false;
        vpn->toggleConnection([] {}, [&] { done = true; });
        executor.runUntilIdle();
        EXPECT_TRUE(done);
    }
    // Reads what was saved to the control, not the manager's own view of it. at(0) throws when
    // nothing was saved, so call this after a successful import.
    const netext::ProviderDictionary& dictionary() {
        return *control.configurations().at(0).protocolConfiguration->providerConfiguration;
    }
    // Encoding goes through TunnelStatistics itself, so an answer has the format the real type
    // writes; fields other than the two counters keep their defaults.
    std::string statisticsJSON(uint64_t rx, uint64_t tx) {
        TunnelStatistics s;
        s.receivedBytes = rx;
        s.sentBytes = tx;
        return s.encodeJSON();
    }
};

TEST_F(VPNManagerTest, ServicePreferencesAreSetForTheProfileAndARefusalKeepsThem) {
    using Texts = ServicePreferencesController::Texts;
    using netext::control::ErrorCode;
    make();
    ServicePreferencesController preferences(*vpn);
    std::optional<bool> result;
    // The reset keeps an earlier answer from passing for this one, and a call that never answers
    // reads as refused.
    auto set = [&](netext::control::ServicePreferences values) {
        result.reset();
        preferences.set(values, [&](bool ok) { result = ok; });
        executor.runUntilIdle();
        return result.value_or(false);
    };
    // Without a profile there is nothing to hold them for.
    EXPECT_FALSE(set({true, false}));
    EXPECT_EQ(preferences.message(), std::string(Texts::noProfile));

    ASSERT_TRUE(importText(profile()));
    preferences.load();
    executor.runUntilIdle();
    EXPECT_TRUE(preferences.isLoaded());
    EXPECT_TRUE(set({false, true}));
    EXPECT_FALSE(preferences.message());
    EXPECT_EQ(control.servicePreferences, (netext::control::ServicePreferences{false, true}));
    // The preferences are sent with the identifier of the saved configuration, which ties them to
    // this profile.
    EXPECT_EQ(control.preferencesIdentifier, control.configurations().at(0).identifier);
    // Said plainly while the VPN is off, not while it is on.
    EXPECT_EQ(preferences.blockingNote(), Texts::blockingNote);
    // The note depends on two things, the second preference and the status: it goes away on
    // connecting, and at the end of the test it is absent while disconnected because that
    // preference is off.
    toggle();
    EXPECT_EQ(vpn->status(), VPNStatus::connected);
    EXPECT_FALSE(preferences.blockingNote());
    toggle();

    // A refusal keeps what the service holds, with its words; a service
    // that cannot answer gets ours.
    const struct {
        ErrorCode code;
        std::string message;
    } refusals[] = {
        {ErrorCode::notAuthorized, netext::control::makeError(ErrorCode::notAuthorized).localizedDescription},
        {ErrorCode::preferencesOfAnotherUser,
         netext::control::makeError(ErrorCode::preferencesOfAnotherUser).localizedDescription},
        {ErrorCode::connectionLost, std::string(Texts::unavailable)},
        {ErrorCode::storageFailed, std::string(Texts::unavailable)},
    };
    for (const auto& refusal : refusals) {
        // An armed failure is used up by one operation, so it is set again in each round, and the
        // set() after the loop succeeds without any clearing.
        control.failNextOperation = netext::control::makeError(refusal.code);
        // {true, true} differs from the {false, true} held so far, so a refused value that was
        // taken over all the same would show in the next check.
        EXPECT_FALSE(set({true, true}));
        EXPECT_EQ(preferences.values(), (netext::control::ServicePreferences{false, true}));
        EXPECT_EQ(preferences.message(), refusal.message);
    }
    EXPECT_TRUE(set({false, false}));
    EXPECT_FALSE(preferences.blockingNote());
}

TEST_F(VPNManagerTest, WithoutConfigurationStateReadsWelcome) {
    make();
    // Having no configuration is a status of its own, invalid, and not the disconnected that an
    // import leads to.
    EXPECT_EQ(vpn->status(), VPNStatus::invalid);
    EXPECT_FALSE(vpn->isConfigured());
    EXPECT_FALSE(vpn->isWorking());
    EXPECT_EQ(vpn->endpoint(), "Профиль не добавлен");
    EXPECT_EQ(vpn->statusTitle(), "Добро пожаловать");
    // MacConnectionState::of() takes its state from the manager but words it with a title of its
    // own. The time is passed in, so the result follows the manual clock.
    EXPECT_EQ(MacConnectionState::of(*vpn).presentation(executor.now()).title, "Начнём с профиля");
}

TEST_F(VPNManagerTest, ImportWritesTheConfigurationWithFiveKeys) {
    make();
    ASSERT_TRUE(importText(profile()));
    ASSERT_EQ(control.configurations().size(), 1u);
    const auto& configuration = control.configurations()[0];
    EXPECT_EQ(configuration.localizedDescription, "Velkora Connect");
    EXPECT_TRUE(configuration.enabled);
    EXPECT_EQ(configuration.protocolConfiguration->providerBundleIdentifier, "com.zavovpn.ZavoMac.PacketTunnelSystem");
    EXPECT_EQ(configuration.protocolConfiguration->serverAddress, "vpn.example.net:51820");
    EXPECT_FALSE(configuration.protocolConfiguration->disconnectOnSleep);
    const auto& d = dictionary();
    // The exact size matters as much as the values read below: a sixth key added by an import
    // would fail here.
    EXPECT_EQ(d.size(), 5u);
    EXPECT_EQ(d.at("schemaVersion").asInteger(), 2);
    // The configuration holds only the account under which the vault keeps the profile. The number
    // at the end is 1 because this is the first account the fake vault hands out in the test.
    EXPECT_EQ(d.at("keychainAccount").asText(), "user/1000/profile/00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(d.at("profileName").asText(), "Velkora Connect");
    // An import writes no routing settings, and routing() then reads as empty; the next test
    // checks that a second import comes back to this state.
    EXPECT_EQ(d.count("routingSettingsV1"), 0u);
    EXPECT_TRUE(vpn->isConfigured());
    EXPECT_EQ(vpn->status(), VPNStatus::disconnected);
    EXPECT_EQ(vpn->endpoint(), "vpn.example.net:51820");
    EXPECT_EQ(vpn->statusTitle(), "VPN отключён");
    EXPECT_FALSE(vpn->message());
    EXPECT_EQ(vault.stored.size(), 1u);
}

TEST_F(VPNManagerTest, ReimportResetsRoutingAndDeletesThePreviousSecret) {
    make();
    ASSERT_TRUE(importText(profile()));
    std::optional<bool> saved;
    // Smart mode can't be mistaken for what an import leaves behind, which is no routing at all,
    // so settings that survived the second import would be noticed.
    RoutingSettings smart = RoutingSettings::defaultSettings();
    smart.mode = RoutingMode::smart;
    vpn->savePolicy(SplitTunnelPolicy::defaultPolicy(), smart, [&](bool ok) { saved = ok; });
    executor.runUntilIdle();
    ASSERT_TRUE(saved.value_or(false));
    ASSERT_TRUE(vpn->routing());
    EXPECT_EQ(vpn->routing()->mode, RoutingMode::smart);

    ASSERT_TRUE(importText(profile("vpn2.example.net:51820")));
    EXPECT_FALSE(vpn->routing());
    EXPECT_EQ(vpn->policy(), SplitTunnelPolicy::defaultPolicy());
    // The list holds the first import's account and nothing else: the secret of the replaced
    // profile goes, the new one stays.
    EXPECT_EQ(vault.removed, std::vector<std::string>{"user/1000/profile/00000000-0000-4000-8000-000000000001"});
    // The second import saves over the existing configuration instead of adding one beside it.
    EXPECT_EQ(control.configurations().size(), 1u);
    EXPECT_EQ(vpn->endpoint(), "vpn2.example.net:51820");
}

TEST_F(VPNManagerTest, RejectedProfilesNeverReachTheVault) {
    make();
    // A link, a section that is cut short, plain words and empty text all end in the same message,
    // whatever the parser objected to.
    for (const std::string& text : {std::string("vpn://AAAA"), std::string("[Interface]\nPrivateKey = x\n"),
                                   std::string("hello"), std::string()}) {
        EXPECT_FALSE(importText(text)) << text;
        EXPECT_EQ(vpn->message(), std::string(Text::profileRejected)) << text;
    }
    // The text is judged before anything is written, so a rejected profile leaves nothing in
    // either store that would have to be undone.
    EXPECT_TRUE(vault.stored.empty());
    EXPECT_TRUE(control.configurations().empty());
    EXPECT_FALSE(vpn->isWorking());
}

TEST_F(VPNManagerTest, ImportWhileConnectedOrBusyIsRefused) {
    make();
    ASSERT_TRUE(importText(profile()));
    toggle();
    ASSERT_EQ(vpn->status(), VPNStatus::connected);
    // This text differs from the accepted one only in its endpoint, so the refusal comes from the
    // connection and not from the profile.
    EXPECT_FALSE(importText(profile("other.example.net:1")));
    EXPECT_EQ(vpn->message(), std::string(Text::disconnectFirst));
    // Still one secret: the refusal comes before the vault is asked to store anything.
    EXPECT_EQ(vault.stored.size(), 1u);
}

TEST_F(VPNManagerTest, SaveFailureAfterStoreDeletesTheFreshSecret) {
    make();
    // This hits the save of the configuration. The vault has failure switches of its own, so the
    // store before it still succeeds.
    control.failNextOperation = netext::PlatformError{"NEConfigurationErrorDomain", 9, "denied"};
    EXPECT_FALSE(importText(profile()));
    EXPECT_EQ(vpn->message(), std::string(Text::importFailed));
    // An import stores the secret first and saves the configuration second. When the save fails,
    // no configuration names the new account, so nothing could find that secret again and the
    // manager removes it.
    EXPECT_EQ(vault.removed, std::vector<std::string>{"user/1000/profile/00000000-0000-4000-8000-000000000001"});
    EXPECT_FALSE(vpn->isConfigured());
    EXPECT_FALSE(vpn->isWorking());
}

TEST_F(VPNManagerTest, VaultErrorsAreShownVerbatim) {
    make();
    // The vault's own text reaches the message unchanged, whereas a failed save of the
    // configuration is reported with the fixed importFailed text.
    vault.failStore = AppError::direct(std::string(wording::vaultUnavailable.text));
    EXPECT_FALSE(importText(profile()));
    EXPECT_EQ(vpn->message(), wording::vaultUnavailable.text);
}

TEST_F(VPNManagerTest, RefreshPrefersAnActiveLegacyConfiguration) {
    // The three configurations are enabled and share a description; what tells them apart is the
    // provider's bundle identifier, and the address shows which one was chosen.
    netext::TunnelConfiguration system{"", "Velkora Connect", true,
                                       netext::TunnelProviderProtocol{"com.zavovpn.ZavoMac.PacketTunnelSystem", "a:1",
                                                                      false, netext::ProviderDictionary{}}};
    netext::TunnelConfiguration legacyConfig = system;
    legacyConfig.protocolConfiguration->providerBundleIdentifier = "com.zavovpn.ZavoMac.PacketTunnel";
    legacyConfig.protocolConfiguration->serverAddress = "legacy:1";
    netext::TunnelConfiguration foreign = system;
    // This one belongs to neither of the two known providers. It is saved first, so a choice by
    // position alone would pick it and fail the test.
    foreign.protocolConfiguration->providerBundleIdentifier = "com.example.other";
    std::string legacyID;
    control.save(foreign, [](auto) {});
    control.save(system, [](auto) {});
    // The configuration goes in with an empty identifier and the control's answer carries the one
    // it was given. std::get throws if the save failed.
    control.save(legacyConfig, [&](auto r) { legacyID = std::get<0>(r).identifier; });
    // The completions must run before setStatus(), since legacyID is still empty until then.
    executor.runUntilIdle();
    control.setStatus(legacyID, VPNStatus::connected);
    make();
    // The current provider's configuration is there too, but it is not connected. The running
    // tunnel wins, so the user sees and can stop what is really up.
    EXPECT_EQ(vpn->endpoint(), "legacy:1");
    EXPECT_EQ(vpn->status(), VPNStatus::connected);
}

TEST_F(VPNManagerTest, RefreshFailureKeepsTheOldChoice) {
    make();
    ASSERT_TRUE(importText(profile()));
    control.failNextOperation = netext::PlatformError{"NEVPNErrorDomain", 5, "x"};
    vpn->refresh();
    executor.runUntilIdle();
    EXPECT_EQ(vpn->message(), std::string(Text::loadFailed));
    // A failed load changes the message only. Dropping the known configuration here would make a
    // configured user look like a new one.
    EXPECT_TRUE(vpn->isConfigured());
    EXPECT_FALSE(vpn->isWorking());
}

// Coming back to the front re-reads what the service holds: a first load
// that failed is redone (an import then replaces the configuration instead
// of adding a second one), and a configuration saved from the command line
// meanwhile shows.
TEST_F(VPNManagerTest, BecomingActiveReadsTheSystemAgain) {
    netext::TunnelConfiguration saved{"", "Velkora Connect", true,
                                      netext::TunnelProviderProtocol{"com.zavovpn.ZavoMac.PacketTunnelSystem",
                                                                     "198.51.100.7:51820", false,
                                                                     netext::ProviderDictionary{}}};
    control.save(saved, [](auto) {});
    executor.runUntilIdle();
    // 0 means that no load gets through before the failure. The failure is used up by one load, so
    // becomeActive() below succeeds without a reset.
    control.failLoadsAfter = 0;  // the service is not up yet when the app starts
    make();
    EXPECT_NE(vpn->endpoint(), "198.51.100.7:51820");
    EXPECT_EQ(vpn->message(), std::string(Text::loadFailed));

    becomeActive();
    EXPECT_EQ(vpn->endpoint(), "198.51.100.7:51820");
    ASSERT_TRUE(importText(profile()));
    EXPECT_EQ(control.configurations().size(), 1u);

    // The copy keeps its identifier, so saving it replaces the stored configuration instead of
    // adding a second one.
    auto changed = control.configurations().at(0);
    changed.protocolConfiguration->serverAddress = "203.0.113.9:443";
    control.save(changed, [](auto) {});
    executor.runUntilIdle();
    becomeActive();
    EXPECT_EQ(vpn->endpoint(), "203.0.113.9:443");
}

TEST_F(VPNManagerTest, ConnectAndDisconnectFollowStatusEvents) {
    make();
    ASSERT_TRUE(importText(profile()));
    // Without this a start goes straight to connected, as in the other tests, and the state in
    // between could not be observed.
    control.holdStarts = true;
    toggle();
    EXPECT_EQ(vpn->status(), VPNStatus::connecting);
    EXPECT_EQ(vpn->statusTitle(), "Подключаемся…");
    // Plays the service reporting that the tunnel is up; the manager learns of it when the
    // executor runs.
    control.setStatus(control.configurations()[0].identifier, VPNStatus::connected);
    executor.runUntilIdle();
    EXPECT_EQ(vpn->status(), VPNStatus::connected);
    // The date comes with the connected status and goes again on disconnecting, so a duration
    // can't be counted on from an earlier connection.
    ASSERT_TRUE(vpn->connectedDate());
    toggle();
    EXPECT_EQ(vpn->status(), VPNStatus::disconnected);
    EXPECT_FALSE(vpn->connectedDate());
}

TEST_F(VPNManagerTest, ConnectFailureMapping) {
    make();
    ASSERT_TRUE(importText(profile()));
    control.failNextOperation = netext::PlatformError{"NEVPNErrorDomain", 1, "start failed"};
    toggle();
    // The error's own words, "start failed", are not shown: an error of this domain is replaced by
    // the general text, unlike the refusals below.
    EXPECT_EQ(vpn->message(), std::string(Text::connectFailed));
    EXPECT_FALSE(vpn->isWorking());

    // The service's refusals say why in their own words.
    for (const auto code : {netext::control::ErrorCode::tunnelOfAnotherUser, netext::control::ErrorCode::notAuthorized}) {
        const auto refusal = netext::control::makeError(code);
        control.failNextOperation = refusal;
        toggle();
        EXPECT_EQ(vpn->message(), refusal.localizedDescription);
    }

    // An activation failure shows its own text; a cancellation shows none.
    autoApprove = false;
    // Called directly because toggle() expects its completion once the executor is idle, while
    // here the attempt waits for the activation request to be answered.
    vpn->toggleConnection([] {}, [] {});
    executor.runUntilIdle();
    requests.back()->didFail({std::string(systemExtensionErrorDomain), 10});
    executor.runUntilIdle();
    EXPECT_EQ(vpn->message(), SystemExtensionController::failureMessage({std::string(systemExtensionErrorDomain), 10}));
    // A second attempt raises a new request, so back() below is no longer the one that failed.
    vpn->toggleConnection([] {}, [] {});
    executor.runUntilIdle();
    requests.back()->needsUserApproval();
    // The dereference needs an operation in progress, which the unanswered request provides.
    vpn->systemExtension().cancelWaiting(*vpn->systemExtension().operationID());
    executor.runUntilIdle();
    // The failure text of the attempt before is gone as well, so a cancelled attempt doesn't leave
    // an old error on the screen.
    EXPECT_FALSE(vpn->message());
    EXPECT_EQ(vpn->status(), VPNStatus::disconnected);
}

TEST_F(VPNManagerTest, LegacyConfigurationWithoutAccountCannotMigrate) {
    netext::TunnelConfiguration legacyConfig{
        "", "Velkora Connect", true,
        netext::TunnelProviderProtocol{"com.zavovpn.ZavoMac.PacketTunnel", "a:1", false, netext::ProviderDictionary{}}};
    // The provider dictionary is empty, so there is no keychainAccount to look up a secret by.
    // Connecting then ends in a message, and the legacy tunnel is not started in its place.
    control.save(legacyConfig, [](auto) {});
    executor.runUntilIdle();
    make();
    toggle();
    EXPECT_EQ(vpn->message(), std::string(Text::legacyBusy));
    EXPECT_EQ(vpn->status(), VPNStatus::disconnected);
}

TEST_F(VPNManagerTest, LegacyProfileMovesIntoTheVaultOnConnect) {
    netext::ProviderDictionary d{{"keychainAccount", netext::ProviderValue::text("old-account")},
                                 {"schemaVersion", netext::ProviderValue::integer(2)}};
    netext::TunnelConfiguration legacyConfig{
        "", "Velkora Connect", true, netext::TunnelProviderProtocol{"com.zavovpn.ZavoMac.PacketTunnel", "a:1", false, d}};
    control.save(legacyConfig, [](auto) {});
    executor.runUntilIdle();
    // The legacy store is keyed by the account that the dictionary above names; without this item
    // there would be no profile text to move.
    legacy.items["old-account"] = profile();
    make();
    // One toggle does both: it moves the profile and then connects, as the checks down to the
    // status show.
    toggle();
    EXPECT_EQ(vault.stored, std::vector<std::string>{profile()});
    // The old copy is removed once the profile has moved, so the secret doesn't stay in two
    // places.
    EXPECT_EQ(legacy.removed, std::vector<std::string>{"old-account"});
    const auto& protocol = *control.configurations()[0].protocolConfiguration;
    EXPECT_EQ(protocol.providerBundleIdentifier, "com.zavovpn.ZavoMac.PacketTunnelSystem");
    // The account is the one the vault handed out; "old-account" must not survive here, since its
    // item no longer exists.
    EXPECT_EQ(protocol.providerConfiguration->at("keychainAccount").asText(),
              "user/1000/profile/00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(protocol.providerConfiguration->at("schemaVersion").asInteger(), 2);
    EXPECT_EQ(vpn->status(), VPNStatus::connected);
}

TEST_F(VPNManagerTest, SavePolicyRulesAndTexts) {
    make();
    std::optional<bool> result;
    // Each save gets a fresh result, and value() throws if the completion never ran, so a lost
    // answer can't read as a refusal.
    auto save = [&](SplitTunnelPolicy p, std::optional<RoutingSettings> r) {
        result.reset();
        vpn->savePolicy(std::move(p), std::move(r), [&](bool ok) { result = ok; });
        executor.runUntilIdle();
        return result.value();
    };
    EXPECT_FALSE(save(SplitTunnelPolicy::defaultPolicy(), std::nullopt));  // no configuration
    EXPECT_FALSE(vpn->message());
    ASSERT_TRUE(importText(profile()));

    SplitTunnelPolicy include;
    include.mode = SplitTunnelMode::includeOnly;
    include.selectedRoutes = {CIDRRoute::parse("203.0.113.0/24")};
    EXPECT_TRUE(save(include, std::nullopt));
    EXPECT_EQ(vpn->policy().mode, SplitTunnelMode::includeOnly);
    // Passing no routing settings stores none: the policy alone decides, and routing() stays
    // empty.
    EXPECT_FALSE(vpn->routing());

    SplitTunnelPolicy empty;
    empty.mode = SplitTunnelMode::includeOnly;
    // includeOnly with no route selected is rejected. The policy accepted before it stays in
    // force, as the check of the mode shows.
    EXPECT_FALSE(save(empty, std::nullopt));
    EXPECT_EQ(vpn->message(), std::string(Text::saveRejected));
    EXPECT_EQ(vpn->policy().mode, SplitTunnelMode::includeOnly);

    RoutingSettings sites;
    sites.mode = RoutingMode::sites;
    EXPECT_FALSE(save(SplitTunnelPolicy::defaultPolicy(), sites));  // empty sites selection
    EXPECT_EQ(vpn->message(), std::string(Text::saveRejected));

    // The message still holds saveRejected from the step above. Clearing it proves that the same
    // text after the next save is new.
    vpn->setMessage(std::nullopt);
    // The values are valid this time and the service refuses them; the user gets the same text as
    // for invalid input.
    control.failNextOperation = netext::PlatformError{"NEConfigurationErrorDomain", 9, "denied"};
    EXPECT_FALSE(save(SplitTunnelPolicy::defaultPolicy(), RoutingSettings::defaultSettings()));
    EXPECT_EQ(vpn->message(), std::string(Text::saveRejected));
    EXPECT_EQ(vpn->policy().mode, SplitTunnelMode::includeOnly);

    toggle();
    vpn->setMessage(std::nullopt);
    // While connected a save is refused without any message, so the message had to be cleared
    // first for the last check to mean something.
    EXPECT_FALSE(save(SplitTunnelPolicy::defaultPolicy(), RoutingSettings::defaultSettings()));
    EXPECT_FALSE(vpn->message());
}

TEST_F(VPNManagerTest, StatisticsCycleOfRequestsAnswersAndExpiry) {
    make();
    ASSERT_TRUE(importText(profile()));
    int answers = 0;
    // Stands in for the tunnel. A request is the single byte 0x01, and the answers grow (1000 and
    // 500 bytes, then 2000 and 1000), so the counter shown tells which answer it came from.
    control.providerMessages = [&](const netext::Bytes& data) -> std::optional<netext::Bytes> {
        EXPECT_EQ(data, netext::Bytes{0x01});
        ++answers;
        const std::string json = statisticsJSON(1000 * answers, 500 * answers);
        return netext::Bytes(json.begin(), json.end());
    };
    toggle();
    // Requests go out every 2 s on the manual clock: the first answer arrives at t=2, the second
    // at t=4.
    executor.advance(std::chrono::seconds(2));
    ASSERT_TRUE(vpn->statistics());
    EXPECT_EQ(vpn->statistics()->receivedBytes, 1000u);
    executor.advance(std::chrono::seconds(2));
    EXPECT_EQ(vpn->statistics()->receivedBytes, 2000u);

    // The tunnel stops answering: no second request before 6 s, counters gone after 8 s.
    control.holdMessages = true;
    // Only the difference counts from here on, so the checks don't depend on how many requests
    // were sent before.
    const auto sentBefore = control.sentMessages.size();
    executor.advance(std::chrono::seconds(2));  // t=6: request 3 goes out, unanswered
    EXPECT_EQ(control.sentMessages.size(), sentBefore + 1);
    executor.advance(std::chrono::seconds(4));  // t=10: 4 s after the request, none sent
    EXPECT_EQ(control.sentMessages.size(), sentBefore + 1);
    EXPECT_TRUE(vpn->statistics());  // received at t=4, 6 s old
    executor.advance(std::chrono::seconds(2));  // t=12: 8 s old, not yet strictly above
    EXPECT_TRUE(vpn->statistics());
    EXPECT_EQ(control.sentMessages.size(), sentBefore + 2);  // replaced after 6 s
    executor.advance(std::chrono::seconds(2));  // t=14: 10 s old
    EXPECT_FALSE(vpn->statistics());

    // The late answer to the replaced request is dropped; the current one counts.
    ASSERT_EQ(control.heldMessages.size(), 2u);
    const std::string late = statisticsJSON(9, 9);
    // Index 0 is the request of t=6, which was replaced at t=12. Its answer is well formed and
    // carries 9 bytes, so it is dropped for its age alone.
    control.heldMessages[0](std::optional<netext::Bytes>(netext::Bytes(late.begin(), late.end())));
    EXPECT_FALSE(vpn->statistics());
    const std::string current = statisticsJSON(7777, 1);
    // Index 1 is the request of t=12, still the current one at t=14. Its answer brings the
    // counters back after they had expired.
    control.heldMessages[1](std::optional<netext::Bytes>(netext::Bytes(current.begin(), current.end())));
    ASSERT_TRUE(vpn->statistics());
    EXPECT_EQ(vpn->statistics()->receivedBytes, 7777u);
}

// Status events must keep reaching the manager when the service was not
// running as the app subscribed (a fresh install, a restart or an upgrade).
TEST_F(VPNManagerTest, ASubscriptionTheServiceDidNotTakeIsAskedAgain) {
    struct Case {
        const char* name;
        // How many subscribe attempts in a row are to fail. The control counts the number down, so
        // 0 later on means that the planned failures were all met.
        int failedSubscribes;
        int loadsBeforeAFailure;  // -1: loads work
        std::chrono::seconds wait;
    };
    // The second wait adds up back-offs of 1, 2 and 4 s and 1 s to spare, 8 s in all. The first
    // attempt and the retries at 1 s and 3 s use up the three failures, so the retry at 7 s gets
    // through.
    for (const Case& c : {Case{"the service answers a load: at once", 1, -1, std::chrono::seconds(0)},
                          Case{"nothing answers: with a back-off", 3, 0, std::chrono::seconds(1 + 2 + 4 + 1)}}) {
        control.failSubscribes = c.failedSubscribes;
        control.failLoadsAfter = c.loadsBeforeAFailure;
        make();
        executor.advance(c.wait);
        EXPECT_EQ(control.failSubscribes, 0) << c.name;
        ASSERT_TRUE(importText(profile())) << c.name;
        toggle();
        EXPECT_EQ(vpn->status(), VPNStatus::connected) << c.name;
        // The tunnel ends on the service's side (the configuration this import made).
        control.setStatus(control.configurations().back().identifier, VPNStatus::disconnected);
        // Nothing was called on the manager for this change, so only a working subscription can
        // carry it there.
        executor.runUntilIdle();
        EXPECT_EQ(vpn->status(), VPNStatus::disconnected) << c.name;
        // The control lives on into the next round with its saved configurations; the manager and
        // its connection start afresh.
        vpn.reset();
        control.dropConnection();
    }
}

TEST_F(VPNManagerTest, AnswerAfterDisconnectIsDropped) {
    make();
    ASSERT_TRUE(importText(profile()));
    control.holdMessages = true;
    toggle();
    executor.advance(std::chrono::seconds(2));
    // The request belongs to the first connection and stays unanswered across the disconnection.
    ASSERT_EQ(control.heldMessages.size(), 1u);
    toggle();
    toggle();  // connected again: a new request cycle
    const std::string json = statisticsJSON(1, 1);
    // The status is connected again by now, so checking the status alone would let this answer in.
    // It has to be matched with the connection it was asked on, or old counters would show for a
    // new tunnel.
    control.heldMessages[0](std::optional<netext::Bytes>(netext::Bytes(json.begin(), json.end())));
    EXPECT_FALSE(vpn->statistics());
}

TEST_F(VPNManagerTest, RemoveProfileOutcomes) {
    make();
    ASSERT_TRUE(importText(profile()));
    control.failNextOperation = netext::PlatformError{"NEConfigurationErrorDomain", 9, "denied"};
    vpn->removeProfile();
    executor.runUntilIdle();
    EXPECT_EQ(vpn->message(), std::string(Text::removeFailed));
    EXPECT_TRUE(vpn->isConfigured());

    // This time the configuration goes and the vault refuses. The removal is not rolled back: the
    // manager reads as unconfigured, and the message tells that the secret was left behind.
    vault.failRemove = AppError::direct("x");
    vpn->removeProfile();
    executor.runUntilIdle();
    EXPECT_EQ(vpn->message(), std::string(Text::secretCleanupFailed));
    EXPECT_FALSE(vpn->isConfigured());
    EXPECT_TRUE(control.configurations().empty());
    EXPECT_EQ(vault.removed.size(), 1u);
    EXPECT_FALSE(vpn->isWorking());
}

TEST_F(VPNManagerTest, RemoveWhileConnectedDoesNothing) {
    make();
    ASSERT_TRUE(importText(profile()));
    toggle();
    vpn->removeProfile();
    executor.runUntilIdle();
    EXPECT_EQ(control.configurations().size(), 1u);
    // The call is ignored without a message, unlike an import while connected, which asks the user
    // to disconnect first.
    EXPECT_FALSE(vpn->message());
}

TEST_F(VPNManagerTest, ReloadFailuresAfterASaveKeepTheSavedState) {
    make();
    control.failLoadsAfter = 0;  // the reload right after the import's save
    EXPECT_FALSE(importText(profile()));
    EXPECT_EQ(vpn->message(), std::string(Text::reloadAfterImport));
    // The false result speaks of the reload, not of the save. A saved configuration now names the
    // account, so removing the secret, as after a failed save, would leave it without its profile.
    EXPECT_EQ(control.configurations().size(), 1u);  // saved all the same
    EXPECT_TRUE(vault.removed.empty());              // the stored secret stays
    EXPECT_FALSE(vpn->isWorking());

    std::optional<bool> saved;
    // The first failure was used up by the import's reload, so it is armed again for the reload
    // after this save.
    control.failLoadsAfter = 0;
    vpn->savePolicy(SplitTunnelPolicy::defaultPolicy(), RoutingSettings::defaultSettings(),
                    [&](bool ok) { saved = ok; });
    executor.runUntilIdle();
    EXPECT_EQ(saved, false);
    // Without a known configuration savePolicy() gives no message at all. This text therefore also
    // shows that the manager kept the imported configuration although its reload failed.
    EXPECT_EQ(vpn->message(), std::string(Text::reloadAfterSave));
}

TEST_F(VPNManagerTest, RebootPendingBlocksConnectImportAndVaultDeletion) {
    autoApprove = false;
    make();
    // Called directly, because importText() expects an answer and this import waits on an
    // activation request that the test answers itself.
    vpn->importProfile(profile(), [](bool) {});
    executor.runUntilIdle();
    requests.back()->didFinish(ActivationResult::willCompleteAfterReboot);
    executor.runUntilIdle();
    EXPECT_EQ(vpn->message(), std::string(SystemExtensionController::Text::willCompleteAfterReboot));
    EXPECT_FALSE(importText(profile()));
    EXPECT_EQ(vpn->message(), std::string(SystemExtensionController::Text::rebootPending));
    // The second import was refused from the remembered outcome: it raised no new activation
    // request.
    EXPECT_EQ(requests.size(), 1u);
    // Activation comes before the store, so neither import got as far as writing the profile.
    EXPECT_TRUE(vault.stored.empty());
}

TEST(MainThreadTunnelControl, CompletionsFromAnotherThreadRunOnTheExecutor) {
    ManualExecutor executor;
    asio::io_context otherLoop;
    netext::FakeTunnelControl inner(otherLoop.get_executor());
    MainThreadTunnelControl control(executor, inner);
    std::thread::id ranOn;
    control.loadAll([&](auto) { ranOn = std::this_thread::get_id(); });
    // The inner control completes on this thread. join() makes sure that it has finished and that
    // reading ranOn afterwards is no data race.
    std::thread([&] { otherLoop.run(); }).join();
    // A default-constructed id stands for no thread, so equality means that the callback has not
    // run yet.
    EXPECT_EQ(ranOn, std::thread::id());  // not yet: it waits for the executor
    executor.runUntilIdle();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(VPNManagerTest, ManagerGoneBeforeAnswersArrive) {
    make();
    vpn->importProfile(profile(), [](bool) {});
    // The import is still queued when the manager is destroyed, so its callbacks find it gone.
    vpn.reset();
    executor.runUntilIdle();
    // Also lets timers set for the next 10 s fire.
    executor.advance(std::chrono::seconds(10));
    // There is no value to compare: the test passes if the queued work and the timers run out
    // without touching the destroyed manager. Whether the import's completion is called is left
    // open.
    SUCCEED();
}

}  // namespace
}  // namespace zavo::app
