/*
 * Pins the behaviour of the routing settings: exact user-facing texts, raw mode names, JSON
 * reading and writing, validation, and adding a site. Decoding and validation are separate steps:
 * decoding refuses a wrong shape with an empty optional and keeps site names as written, while
 * validation throws a typed error or returns a normalised copy. Adding a site yields a new value
 * under the same rules. Tables drive the failure cases, and where one input breaks several rules
 * the expected case shows which check comes first.
 */
#include "zavo/routing/routing_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "zavo/routing/tunnel_remote_address.hpp"

namespace zavo {
namespace {

using Case = RoutingValidationError::Case;

// Turns the throwing interface into a value that a table can compare: no value means the settings
// passed, otherwise the kind of the error that was thrown. Exceptions of other types pass through
// and fail the test.
std::optional<Case> validationFailure(const RoutingSettings& settings) {
    try {
        (void)settings.validated();
        return std::nullopt;
    } catch (const RoutingValidationError& error) {
        return error.kind();
    }
}

// The index makes each name different (site0.example.com, site1.example.com and so on), so a long
// list can fail on its length but not on duplicates. Each site is enabled.
std::vector<CustomSite> numberedSites(std::size_t count, std::string_view suffix = ".example.com") {
    std::vector<CustomSite> sites;
    for (std::size_t i = 0; i < count; ++i) sites.push_back({"site" + std::to_string(i) + std::string(suffix), true});
    return sites;
}

// Every user-facing text of this library, exactly.
TEST(RoutingTexts, AreExact) {
    // actual owns its text because the error objects in the rows are temporaries, destroyed before
    // the loop reads the table. expected can be a view, since string literals live for the whole
    // program.
    struct Row {
        std::string actual;
        std::string_view expected;
    };
    const Row rows[] = {
        {RoutingValidationError::invalidDomain().errorDescription(), "Введите публичный домен, например wikipedia.org."},
        {RoutingValidationError::privateDomain().errorDescription(),
         "Локальные и служебные домены нельзя добавить в этот список."},
        {RoutingValidationError::duplicateSite().errorDescription(), "Этот сайт уже добавлен."},
        {RoutingValidationError::tooManySites().errorDescription(), "Можно добавить до 128 сайтов."},
        {RoutingValidationError::unknownService().errorDescription(), "Неизвестный сервис."},
        {RoutingValidationError::emptySitesMode().errorDescription(),
         "Выберите хотя бы один сервис или добавьте свой сайт."},
        {TunnelRemoteAddressError::invalidResolvedEndpoint().errorDescription(),
         "Адрес VPN-сервера не удалось преобразовать в IP-адрес для macOS."},
        {std::string(title(RoutingMode::smart)), "Умный режим"},
        {std::string(title(RoutingMode::full)), "Весь трафик"},
        {std::string(title(RoutingMode::sites)), "По сайтам"},
        {std::string(summary(RoutingMode::smart)), "Российские ресурсы напрямую, зарубежные — через VPN."},
        {std::string(summary(RoutingMode::full)), "Весь интернет-трафик через VPN, локальная сеть доступна напрямую."},
        {std::string(summary(RoutingMode::sites)), "Через VPN идут только выбранные сервисы и сайты."},
    };
    for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected);
    // what() has to carry the same text as errorDescription(), so code that catches std::exception
    // shows the same message.
    EXPECT_STREQ(RoutingValidationError::tooManySites().what(), "Можно добавить до 128 сайтов.");
    EXPECT_STREQ(TunnelRemoteAddressError::invalidResolvedEndpoint().what(),
                 "Адрес VPN-сервера не удалось преобразовать в IP-адрес для macOS.");
}

TEST(RoutingModeTest, RawValuesRoundTripAndLookupIsExact) {
    // The size is asserted first because the next lines index the list. Its order is part of what
    // is pinned.
    ASSERT_EQ(allRoutingModes.size(), 3u);
    EXPECT_EQ(allRoutingModes[0], RoutingMode::smart);
    EXPECT_EQ(allRoutingModes[1], RoutingMode::full);
    EXPECT_EQ(allRoutingModes[2], RoutingMode::sites);
    EXPECT_EQ(rawValue(RoutingMode::smart), "smart");
    EXPECT_EQ(rawValue(RoutingMode::full), "full");
    EXPECT_EQ(rawValue(RoutingMode::sites), "sites");
    for (const auto mode : allRoutingModes) EXPECT_EQ(routingModeFromRawValue(rawValue(mode)), mode);
    // Lookup neither trims nor folds case, and a shortened name does not match. A stored mode must
    // therefore be written exactly as rawValue() gives it.
    for (const std::string_view bad : {"Smart", "FULL", "", " sites", "site", "smart "}) {
        EXPECT_EQ(routingModeFromRawValue(bad), std::nullopt) << bad;
    }
}

TEST(RoutingSettingsTest, DefaultsAreFullWithEveryServiceInOrder) {
    const std::vector<std::string> expectedIDs{"cloudflare", "youtube", "tiktok", "instagram", "whatsapp",
                                               "telegram",   "discord", "chatgpt", "claude",   "facebook"};
    // The order of the services can be checked here alone; the settings hold them in a std::set,
    // which sorts them and loses this sequence.
    EXPECT_EQ(RoutingSettings::serviceIDs(), expectedIDs);
    EXPECT_EQ(RoutingSettings::maximumCustomSites, 128u);
    const auto defaults = RoutingSettings::defaultSettings();
    EXPECT_EQ(defaults.mode, RoutingMode::full);
    EXPECT_EQ(defaults.services, std::set<std::string>(expectedIDs.begin(), expectedIDs.end()));
    EXPECT_TRUE(defaults.customSites.empty());
    // The defaults must pass validation unchanged.
    EXPECT_EQ(defaults.validated(), defaults);
}

TEST(RoutingSettingsJSON, RoundTripsAndWritesTheThreeKeys) {
    // The sites are deliberately out of alphabetical order, with one disabled, so sorting them or
    // dropping the flag would break the final comparison.
    RoutingSettings settings{RoutingMode::sites, {"youtube", "claude"}, {{"b.example.com", false}, {"a.example.com", true}}};
    const std::string json = settings.encodeJSON();
    const auto document = nlohmann::json::parse(json);
    // Exactly three keys: a new field in the written JSON fails here and needs a deliberate change
    // to the test.
    EXPECT_EQ(document.size(), 3u);
    EXPECT_EQ(document.at("mode"), "sites");
    EXPECT_EQ(document.at("customSites").at(0).at("domain"), "b.example.com");
    EXPECT_EQ(document.at("customSites").at(0).at("enabled"), false);
    // The output stays on one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(RoutingSettings::decodeJSON(json), settings);
}

TEST(RoutingSettingsJSON, ReadsIndependentOfOrderAndIgnoresUnknownKeys) {
    const auto decoded = RoutingSettings::decodeJSON(
        R"({"extra":[1,2],"customSites":[{"enabled":true,"domain":"Example.com","note":"x"}],
            "services":["youtube","telegram","youtube"],"mode":"smart"})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->mode, RoutingMode::smart);
    // Three entries become two because services is a set, so repeats in the JSON are merged
    // without an error. Repeated sites are treated differently and are refused by validation.
    EXPECT_EQ(decoded->services, (std::set<std::string>{"telegram", "youtube"}));
    // Decoding does not validate or normalise.
    EXPECT_EQ(decoded->customSites, (std::vector<CustomSite>{{"Example.com", true}}));
}

// A wrong shape gives an empty optional, not an exception. The rows cover each required key
// missing, wrong types at each level, an unknown or wrongly cased mode, text after the document,
// incomplete input and a byte that is not valid UTF-8. There are no defaults for absent fields and
// no conversions, so "enabled":1 is not read as true.
TEST(RoutingSettingsJSON, RefusesDocumentsOfTheWrongShape) {
    const char* documents[] = {
        R"({"services":[],"customSites":[]})",
        R"({"mode":"full","customSites":[]})",
        R"({"mode":"full","services":[]})",
        R"({"mode":"Full","services":[],"customSites":[]})",
        R"({"mode":"auto","services":[],"customSites":[]})",
        R"({"mode":1,"services":[],"customSites":[]})",
        R"({"mode":"full","services":"youtube","customSites":[]})",
        R"({"mode":"full","services":[1],"customSites":[]})",
        R"({"mode":"full","services":[null],"customSites":[]})",
        R"({"mode":"full","services":[],"customSites":{}})",
        R"({"mode":"full","services":[],"customSites":[{"domain":"example.com"}]})",
        R"({"mode":"full","services":[],"customSites":[{"enabled":true}]})",
        R"({"mode":"full","services":[],"customSites":[{"domain":"example.com","enabled":1}]})",
        R"({"mode":"full","services":[],"customSites":[{"domain":7,"enabled":true}]})",
        R"({"mode":"full","services":[],"customSites":["example.com"]})",
        R"(["full"])",
        R"({"mode":"full","services":[],"customSites":[]} trailing)",
        "",
        "{",
        "{\"mode\":\"full\",\"services\":[\"\xFF\"],\"customSites\":[]}",
    };
    for (const char* document : documents) {
        EXPECT_EQ(RoutingSettings::decodeJSON(document), std::nullopt) << document;
    }
}

// Rows that break several rules at once establish the order: services, then the number of sites,
// then names, then duplicates. A user sees the first failure, so reordering the checks changes the
// message shown.
TEST(RoutingSettingsValidation, ChecksInOrder) {
    struct Row {
        const char* name;
        RoutingSettings settings;
        std::optional<Case> expected;
    };
    // 129 is one above the maximum. The copy also gets a bad first name, which must not be what is
    // reported, since counting comes before any name is looked at.
    auto tooMany = numberedSites(129);
    auto tooManyAndBad = tooMany;
    tooManyAndBad[0].domain = "bad_name";
    // Exactly the maximum, which has to pass; together with 129 it fixes the limit as inclusive.
    auto exactlyMax = numberedSites(128);
    // In "names before duplicates" the repeated a.com stands ahead of the invalid "x", yet the
    // name error wins, so names are checked over the whole list before duplicates are.
    // "Example.com" and "example.COM." both normalise to example.com and collide even though one
    // is disabled. In sites mode a disabled site does not count as a selection, while the same
    // settings pass in full mode.
    const Row rows[] = {
        {"unknown service beats site count", {RoutingMode::full, {"Youtube"}, tooManyAndBad}, Case::unknownService},
        {"unknown service in smart", {RoutingMode::smart, {"youtube", "vk"}, {}}, Case::unknownService},
        {"count before any name", {RoutingMode::full, {}, tooManyAndBad}, Case::tooManySites},
        {"128 sites pass", {RoutingMode::full, {}, exactlyMax}, std::nullopt},
        {"first name failure returned as is",
         {RoutingMode::full, {}, {{"example.com", true}, {"printer.local", true}, {"bad name", true}}},
         Case::privateDomain},
        {"names before duplicates", {RoutingMode::full, {}, {{"a.com", true}, {"a.com", true}, {"x", true}}},
         Case::invalidDomain},
        {"duplicate after normalisation, disabled too",
         {RoutingMode::full, {}, {{"Example.com", true}, {"example.COM.", false}}},
         Case::duplicateSite},
        {"www is a different site", {RoutingMode::full, {}, {{"example.com", true}, {"www.example.com", true}}},
         std::nullopt},
        {"sites with only disabled sites", {RoutingMode::sites, {}, {{"example.com", false}}}, Case::emptySitesMode},
        {"sites with nothing", {RoutingMode::sites, {}, {}}, Case::emptySitesMode},
        {"same value in full", {RoutingMode::full, {}, {{"example.com", false}}}, std::nullopt},
        {"empty smart", {RoutingMode::smart, {}, {}}, std::nullopt},
        {"sites with one service", {RoutingMode::sites, {"telegram"}, {}}, std::nullopt},
        {"sites with one enabled site", {RoutingMode::sites, {}, {{"example.com", false}, {"example.org", true}}},
         std::nullopt},
    };
    // Compares optionals, so an unexpected error and a missing one both fail, with the row's name
    // in the message.
    for (const auto& row : rows) EXPECT_EQ(validationFailure(row.settings), row.expected) << row.name;
}

TEST(RoutingSettingsValidation, NormalisesSitesKeepingFlagsAndOrderAndLeavesInputAlone) {
    // The first name needs trimming, lower-casing and its final dot removed; the second is a whole
    // URL reduced to its host. They are in reverse alphabetical order to reveal any sorting.
    const RoutingSettings input{
        RoutingMode::sites, {"youtube"}, {{" Zeta.Example.com. ", false}, {"https://ALPHA.example.com/x", true}}};
    const RoutingSettings copy = input;
    const auto result = input.validated();
    EXPECT_EQ(input, copy);
    EXPECT_EQ(result.mode, RoutingMode::sites);
    EXPECT_EQ(result.services, input.services);
    EXPECT_EQ(result.customSites,
              (std::vector<CustomSite>{{"zeta.example.com", false}, {"alpha.example.com", true}}));
    // Validating a second time changes nothing, so settings that were already normalised can be
    // validated again.
    EXPECT_EQ(result.validated(), result);
}

TEST(RoutingSettingsAddingSite, AppendsEnabledNormalisedSite) {
    const RoutingSettings start{RoutingMode::sites, {}, {{"example.org", false}}};
    // The text is normalised before it is stored, and the new site goes to the end, enabled. The
    // disabled example.org keeps its flag and position.
    const auto grown = start.addingSite("  HTTPS://Example.com/page ");
    EXPECT_EQ(grown.customSites, (std::vector<CustomSite>{{"example.org", false}, {"example.com", true}}));
    // The original still has one site: a caller has to keep the returned value, or the addition is
    // lost.
    EXPECT_EQ(start.customSites.size(), 1u);
}

TEST(RoutingSettingsAddingSite, Failures) {
    struct Row {
        const char* name;
        RoutingSettings settings;
        std::string domain;
        Case expected;
    };
    // Adding applies the checks to the whole result and not just to the new name. With 128 sites
    // stored, one more makes 129 and fails on the count; an unknown service already in the
    // settings fails although the new name is fine. A disabled example.com still counts as a
    // duplicate of "EXAMPLE.com".
    const Row rows[] = {
        {"bad name", {RoutingMode::full, {}, {}}, "not a name", Case::invalidDomain},
        {"reserved", {RoutingMode::full, {}, {}}, "nas.lan", Case::privateDomain},
        {"exact duplicate", {RoutingMode::full, {}, {{"example.com", false}}}, "EXAMPLE.com", Case::duplicateSite},
        // The stored text differs, so the duplicate shows up in validation.
        {"duplicate after validation", {RoutingMode::full, {}, {{"Example.com", true}}}, "example.com",
         Case::duplicateSite},
        {"list full", {RoutingMode::full, {}, numberedSites(128)}, "new.example.com", Case::tooManySites},
        {"other rules still apply", {RoutingMode::full, {"nope"}, {}}, "example.com", Case::unknownService},
    };
    for (const auto& row : rows) {
        try {
            (void)row.settings.addingSite(row.domain);
            // Reached when no exception was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << row.name << ": no error";
        } catch (const RoutingValidationError& error) {
            EXPECT_EQ(error.kind(), row.expected) << row.name;
        }
    }
}

TEST(RoutingValidationErrorTest, EqualityAndHashFollowTheCase) {
    EXPECT_EQ(RoutingValidationError::duplicateSite(), RoutingValidationError(Case::duplicateSite));
    EXPECT_FALSE(RoutingValidationError::duplicateSite() == RoutingValidationError::tooManySites());
    std::hash<RoutingValidationError> hash;
    // Equal errors must hash alike for use in hashed containers. Different cases are not required
    // to hash differently, so nothing is checked about that.
    EXPECT_EQ(hash(RoutingValidationError::invalidDomain()), hash(RoutingValidationError::invalidDomain()));
}

}  // namespace
}  // namespace zavo
