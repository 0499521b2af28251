/*
 * Checks the provider dictionary over its whole life: created by an import, changed by a routing
 * choice or an account move, and read back when the tunnel starts. Most tests begin with
 * importDictionary, alter a few entries and pass the result to readForTunnelStart, so writer and
 * reader are tested against each other. Some assertions spell out the key names instead of using
 * the constants, which pins the stored format. Failures are compared as error values, because
 * which step refuses a dictionary is part of the contract.
 */
#include "zavo/profile_import/zavo_provider_metadata.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace zavo {
namespace {

namespace meta = ZavoProviderMetadata;
using netext::ProviderDictionary;
using netext::ProviderValue;
using Error = ProviderMetadataError;

// Copies the characters byte for byte into a data value. The reader tells data from text, so the
// same JSON passed through ProviderValue::text is a different, wrongly typed entry.
ProviderValue dataOf(const std::string& text) { return ProviderValue::data(netext::Bytes(text.begin(), text.end())); }

// A std::string is not created implicitly from a string_view, so calls to insert_or_assign need
// this conversion.
std::string key(std::string_view k) { return std::string(k); }

const std::string account = "user/501/profile/6f1c2d3e-0000-4000-8000-00000000abcd";

RoutingSettings smartSettings() {
    RoutingSettings settings = RoutingSettings::defaultSettings();
    settings.mode = RoutingMode::smart;
    settings.services = {"youtube", "telegram"};
    return settings;
}

// An empty result means the dictionary was read without complaint. Errors of other types are not
// caught, so a validation error that escapes untranslated fails the test.
std::optional<Error> readError(const std::optional<ProviderDictionary>& dictionary) {
    try {
        meta::readForTunnelStart(dictionary);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// A rename of a key constant fails here, since profiles already stored would no longer be found
// under the new name.
TEST(ZavoProviderMetadata, ImportWritesExactlyFiveTypedKeys) {
    const auto dictionary = meta::importDictionary(account, "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    EXPECT_EQ(dictionary.size(), 5u);
    EXPECT_EQ(dictionary.at("schemaVersion"), ProviderValue::integer(2));
    EXPECT_EQ(dictionary.at("keychainAccount"), ProviderValue::text(account));
    EXPECT_EQ(dictionary.at("profileID"), ProviderValue::text("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"));
    EXPECT_EQ(dictionary.at("profileName"), ProviderValue::text("Velkora Connect"));
    const auto policy = dictionary.at("splitTunnelPolicy").asData();
    ASSERT_TRUE(policy.has_value());
    // Compares the decoded policy and not the bytes, so the order and spacing of the JSON may
    // change freely.
    EXPECT_EQ(SplitTunnelPolicy::decodeJSON(std::string(policy->begin(), policy->end())),
              SplitTunnelPolicy::defaultPolicy());
    // An import stores no routing choice; the reader fills in the defaults for it.
    EXPECT_FALSE(dictionary.contains("routingSettingsV1"));
}

TEST(ZavoProviderMetadata, ProfileIdentifiersAreFreshLowerCaseUUIDs) {
    const std::string first = meta::makeProfileID();
    EXPECT_NE(first, meta::makeProfileID());
    // Guards the fixed indexes used below.
    ASSERT_EQ(first.size(), 36u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(first[i], '-') << first;
        } else {
            EXPECT_TRUE((first[i] >= '0' && first[i] <= '9') || (first[i] >= 'a' && first[i] <= 'f')) << first;
        }
    }
    // Position 14 is the upper half of byte 6: twelve digits and two hyphens come before it.
    // Position 19 is the upper half of byte 8, after sixteen digits and three hyphens; its two top
    // bits are fixed at 10, which leaves 8, 9, a or b.
    EXPECT_EQ(first[14], '4') << first;
    EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos) << first;
}

TEST(ZavoProviderMetadata, ReadsAnImportedDictionaryWithDefaultRouting) {
    const auto settings = meta::readForTunnelStart(std::optional(meta::importDictionary(account)));
    EXPECT_EQ(settings.keychainAccount, account);
    EXPECT_EQ(settings.splitTunnelPolicy, SplitTunnelPolicy::defaultPolicy());
    EXPECT_EQ(settings.routingSettings, RoutingSettings::defaultSettings());
}

TEST(ZavoProviderMetadata, ReadsDocumentsDecodedAndValidated) {
    auto dictionary = meta::importDictionary(account);
    const SplitTunnelPolicy stored{SplitTunnelMode::includeOnly,
                                   {CIDRRoute{"10.1.2.3", 16}, CIDRRoute{"10.1.0.0", 16}},
                                   false};
    dictionary.insert_or_assign(key(meta::splitTunnelPolicy), dataOf(stored.encodeJSON()));
    dictionary.insert_or_assign(key(meta::routingSettings), dataOf(smartSettings().encodeJSON()));
    // Keys the reader does not know must not make it fail.
    dictionary.insert_or_assign("somethingElse", ProviderValue::boolean(true));

    const auto settings = meta::readForTunnelStart(std::optional(dictionary));
    EXPECT_EQ(settings.splitTunnelPolicy,
              (SplitTunnelPolicy{SplitTunnelMode::includeOnly, {CIDRRoute{"10.1.0.0", 16}}, false}));
    EXPECT_EQ(settings.routingSettings, smartSettings().validated());

    // Routing settings of another type count as absent.
    dictionary.insert_or_assign(key(meta::routingSettings), ProviderValue::text(smartSettings().encodeJSON()));
    EXPECT_EQ(meta::readForTunnelStart(std::optional(dictionary)).routingSettings, RoutingSettings::defaultSettings());
}

// Each row changes a fresh, valid import, so the expected error can come from that change alone.
TEST(ZavoProviderMetadata, RejectsEachReadingStepByName) {
    using Change = std::function<void(ProviderDictionary&)>;
    // The inner lambda copies the value but holds the key as a view, so the characters behind it
    // must outlive the table.
    const auto set = [](std::string_view k, ProviderValue v) -> Change {
        return [k, v](ProviderDictionary& d) { d.insert_or_assign(std::string(k), v); };
    };
    const auto remove = [](std::string_view k) -> Change {
        return [k](ProviderDictionary& d) { d.erase(std::string(k)); };
    };
    // These three are well formed but must still be refused: a selection without routes, sites
    // mode with nothing to route, and an unknown service, which counts even in full mode.
    const SplitTunnelPolicy emptySelection{SplitTunnelMode::excludeSelected, {}, true};
    const RoutingSettings emptySites{RoutingMode::sites, {}, {}};
    const RoutingSettings unknownService{RoutingMode::full, {"nope"}, {}};
    // The last two rows break several steps at once and expect the error of the earliest, which
    // fixes the order version, account, policy. Empty routing data is an error, unlike a missing
    // routing entry, because the value is present with the right type.
    const struct {
        const char* name;
        Change change;
        Error expected;
    } cases[] = {
        {"schema version missing", remove(meta::schemaVersion), Error::invalidSchemaVersion()},
        {"schema version as text", set(meta::schemaVersion, ProviderValue::text("2")), Error::invalidSchemaVersion()},
        {"schema version 1", set(meta::schemaVersion, ProviderValue::integer(1)), Error::invalidSchemaVersion()},
        {"schema version 3", set(meta::schemaVersion, ProviderValue::integer(3)), Error::invalidSchemaVersion()},
        {"schema version as real", set(meta::schemaVersion, ProviderValue::real(2.0)), Error::invalidSchemaVersion()},
        {"account missing", remove(meta::keychainAccount), Error::invalidKeychainAccount()},
        {"account as data", set(meta::keychainAccount, dataOf(account)), Error::invalidKeychainAccount()},
        {"policy missing", remove(meta::splitTunnelPolicy), Error::invalidSplitTunnelPolicy()},
        {"policy as text", set(meta::splitTunnelPolicy, ProviderValue::text(SplitTunnelPolicy::defaultPolicy().encodeJSON())),
         Error::invalidSplitTunnelPolicy()},
        {"policy unreadable", set(meta::splitTunnelPolicy, dataOf("{\"mode\":\"fullVPN\"}")),
         Error::invalidSplitTunnelPolicy()},
        {"policy not JSON", set(meta::splitTunnelPolicy, dataOf("\xFF\xFE")), Error::invalidSplitTunnelPolicy()},
        {"policy invalid", set(meta::splitTunnelPolicy, dataOf(emptySelection.encodeJSON())),
         Error::invalidSplitTunnelPolicy()},
        {"routing unreadable", set(meta::routingSettings, dataOf("[]")), Error::invalidRoutingSettings()},
        {"routing empty data", set(meta::routingSettings, dataOf("")), Error::invalidRoutingSettings()},
        {"routing with no services in sites mode", set(meta::routingSettings, dataOf(emptySites.encodeJSON())),
         Error::invalidRoutingSettings()},
        {"routing with an unknown service", set(meta::routingSettings, dataOf(unknownService.encodeJSON())),
         Error::invalidRoutingSettings()},
        {"version checked before the account",
         [](ProviderDictionary& d) {
             d.clear();
             d.emplace("schemaVersion", ProviderValue::text("2"));
         },
         Error::invalidSchemaVersion()},
        {"account checked before the policy",
         [](ProviderDictionary& d) {
             d.erase("keychainAccount");
             d.erase("splitTunnelPolicy");
         },
         Error::invalidKeychainAccount()},
    };
    for (const auto& c : cases) {
        auto dictionary = meta::importDictionary(account);
        c.change(dictionary);
        EXPECT_EQ(readError(dictionary), c.expected) << c.name;
    }

    EXPECT_EQ(readError(std::nullopt), Error::missingProviderConfiguration());
    try {
        // A bare std::nullopt would fit both overloads, so the typed empty optional selects the
        // one taking a protocol.
        meta::readForTunnelStart(std::optional<netext::TunnelProviderProtocol>{});
        ADD_FAILURE() << "a missing protocol was accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::missingProviderConfiguration());
    }
    // The protocol itself exists here but carries no dictionary, which has to fail as well. Adding
    // one to the same object then makes it readable.
    netext::TunnelProviderProtocol protocol{"com.zavovpn.ZavoMac.PacketTunnelSystem", "vpn.example.net:1", false,
                                            std::nullopt};
    EXPECT_THROW(meta::readForTunnelStart(std::optional(protocol)), Error);
    protocol.providerConfiguration = meta::importDictionary(account);
    EXPECT_EQ(meta::readForTunnelStart(std::optional(protocol)).keychainAccount, account);
}

// Covers storing a choice, clearing it, refusing a bad one, and saving with no dictionary at all.
TEST(ZavoProviderMetadata, SavingTheRoutingChoiceKeepsOtherKeys) {
    std::optional<ProviderDictionary> dictionary = meta::importDictionary(account, "id");
    dictionary->emplace("extra", ProviderValue::integer(7));
    const SplitTunnelPolicy policy{SplitTunnelMode::excludeSelected, {CIDRRoute{"192.0.2.9", 24}}, false};

    meta::saveRoutingChoice(dictionary, policy, smartSettings());
    ASSERT_TRUE(dictionary.has_value());
    // Five imported keys, the extra one and the new routing entry. The policy replaces the
    // imported one and adds nothing.
    EXPECT_EQ(dictionary->size(), 7u);
    EXPECT_EQ(dictionary->at("profileID"), ProviderValue::text("id"));
    EXPECT_EQ(dictionary->at("extra"), ProviderValue::integer(7));
    const auto read = meta::readForTunnelStart(dictionary);
    EXPECT_EQ(read.splitTunnelPolicy, policy.validated());
    EXPECT_EQ(read.splitTunnelPolicy.selectedRoutes.at(0).address, "192.0.2.0");
    EXPECT_EQ(read.routingSettings, smartSettings().validated());

    // Passing no settings removes the routing entry, which takes the count from seven to six.
    meta::saveRoutingChoice(dictionary, SplitTunnelPolicy::defaultPolicy(), std::nullopt);
    EXPECT_FALSE(dictionary->contains("routingSettingsV1"));
    EXPECT_EQ(dictionary->size(), 6u);

    // A refused choice changes nothing.
    const auto before = dictionary;
    EXPECT_THROW(meta::saveRoutingChoice(dictionary, SplitTunnelPolicy{SplitTunnelMode::includeOnly, {}, true},
                                         smartSettings()),
                 RouteValidationError);
    // Here the policy is good and the settings are bad. Writing the policy before checking the
    // settings would replace the default one stored above, and the comparison below would catch
    // it.
    EXPECT_THROW(meta::saveRoutingChoice(dictionary, policy, RoutingSettings{RoutingMode::sites, {}, {}}),
                 RoutingValidationError);
    EXPECT_EQ(dictionary, before);

    // Saving must not create a dictionary, since one holding just the routing entries would lack
    // the version and the account.
    std::optional<ProviderDictionary> none;
    meta::saveRoutingChoice(none, policy, smartSettings());
    EXPECT_FALSE(none.has_value());
}

// Comparing whole dictionaries also catches a change to the profile ID, the policy or the stored
// routing settings.
TEST(ZavoProviderMetadata, MovingALegacyProfileReplacesOnlyTheAccount) {
    auto dictionary = meta::importDictionary("legacy-account", "id");
    dictionary.insert_or_assign(key(meta::routingSettings), dataOf(smartSettings().encodeJSON()));
    auto expected = dictionary;
    expected.insert_or_assign("keychainAccount", ProviderValue::text(account));
    meta::replaceKeychainAccount(dictionary, account);
    EXPECT_EQ(dictionary, expected);
}

}  // namespace
}  // namespace zavo
