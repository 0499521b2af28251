/*
 * Checks how routing settings, a service catalog and a list of Russian networks are merged into
 * one policy for the routing core, and how that policy is written to and read from JSON. The
 * settings are validated first, then the catalog is read, and the networks are read only in smart
 * mode. VPN lists come out sorted by bytes and without duplicates, while the direct domains and
 * networks are copied as they stand. Counting sources with optional failures expose the order of
 * reading; later cases use a temporary folder and the shipped catalog.
 */
#include "zavo/routing/native_policy.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "zavo/split_tunnel/cidr_route.hpp"

namespace zavo {
namespace {

using Strings = std::vector<std::string>;

// The fixture is untidy on purpose: shared.example and youtu.be each occur in two services, the
// service lists are unsorted, and ru is repeated among the direct domains. Merging must clean up
// the first two and leave the direct list alone.
RoutingCatalogDocument fixtureCatalog() {
    RoutingCatalogDocument catalog;
    catalog.directDomains = {"yandex.ru", "ru", "gosuslugi.ru", "ru"};
    // After the id and title, each entry lists its domains, exact domains, patterns and address
    // ranges, in that order.
    catalog.services = {
        {"youtube", "YouTube", {"youtube.com", "shared.example", "googlevideo.com"}, {"youtu.be"},
         {"^yt[0-9]+\\.example$"}, {"203.0.113.0/24"}},
        {"telegram", "Telegram", {"telegram.org", "shared.example"}, {"t.me", "youtu.be"}, {}, {"2001:db8::/32", "198.51.100.0/24"}},
        // An entry the settings cannot select: only mode smart takes it.
        {"catalog-only", "Other", {"other.example"}, {}, {"^z\\."}, {}},
    };
    return catalog;
}

RoutingNetworkSnapshot fixtureNetworks() {
    return {"fixture", "2024-01-01", "2024-01-01T00:00:00Z", "00", {"5.0.0.0/8", "2.0.0.0/8", "5.0.0.0/8", "2a00::/16"}};
}

// Stands in for the resource files. Calls are counted before a failure is thrown, so a failed read
// counts too, and a count of zero means the source was not asked at all.
struct CountingSources {
    int servicesCalls = 0;
    int networksCalls = 0;
    RoutingCatalogDocument catalog = fixtureCatalog();
    std::optional<RoutingCatalogError> servicesFailure;
    std::optional<RoutingCatalogError> networksFailure;

    // The functions hold a pointer to this object, so it must outlive the returned sources.
    // Failures set later still take effect, because they are looked up at each call.
    RoutingCatalog::PolicySources sources() {
        return {[this] {
                    ++servicesCalls;
                    if (servicesFailure) throw *servicesFailure;
                    return catalog;
                },
                [this] {
                    ++networksCalls;
                    if (networksFailure) throw *networksFailure;
                    return fixtureNetworks();
                }};
    }
};

RoutingSettings settingsWith(RoutingMode mode, std::set<std::string> services, std::vector<CustomSite> sites = {}) {
    return RoutingSettings{mode, std::move(services), std::move(sites)};
}

TEST(NativePolicyTest, SmartTakesEveryServiceAndTheRussianNetworks) {
    CountingSources source;
    // No service is selected, yet smart takes all three catalog entries. The enabled site appears
    // in none of the expected lists, because smart does not add sites.
    const auto policy = RoutingCatalog::nativePolicy(
        settingsWith(RoutingMode::smart, {}, {{"mine.example.com", true}}), true, source.sources());
    EXPECT_EQ(policy.mode, "smart");
    // The three services hold 3 + 2 + 1 names; shared.example is kept once, which leaves five.
    EXPECT_EQ(policy.vpnDomains,
              (Strings{"googlevideo.com", "other.example", "shared.example", "telegram.org", "youtube.com"}));
    EXPECT_EQ(policy.vpnExactDomains, (Strings{"t.me", "youtu.be"}));
    EXPECT_EQ(policy.vpnPatterns, (Strings{"^yt[0-9]+\\.example$", "^z\\."}));
    // Ranges are ordered as text, not by address or family: 2001 comes before 203 because its
    // third character is 0 and not 3.
    EXPECT_EQ(policy.vpnCIDRs, (Strings{"198.51.100.0/24", "2001:db8::/32", "203.0.113.0/24"}));
    // Unlike the VPN lists, this one keeps its original order and its repeated entry.
    EXPECT_EQ(policy.directDomains, fixtureCatalog().directDomains);
    EXPECT_EQ(policy.ruCIDRs, fixtureNetworks().cidrs);
    EXPECT_TRUE(policy.directIPv6);
    // Reading each source once also means that the whole policy comes from a single snapshot.
    EXPECT_EQ(source.servicesCalls, 1);
    EXPECT_EQ(source.networksCalls, 1);
}

TEST(NativePolicyTest, FullTakesSelectedServicesOnlyAndNoSites) {
    CountingSources source;
    // The second selected id has no entry in the fixture catalog and simply adds nothing. The
    // enabled site is left out too, because only sites mode uses custom sites.
    const auto policy = RoutingCatalog::nativePolicy(
        settingsWith(RoutingMode::full, {"youtube", "claude"}, {{"mine.example.com", true}, {"off.example.com", false}}),
        false, source.sources());
    EXPECT_EQ(policy.mode, "full");
    EXPECT_EQ(policy.vpnDomains, (Strings{"googlevideo.com", "shared.example", "youtube.com"}));
    EXPECT_EQ(policy.vpnExactDomains, Strings{"youtu.be"});
    EXPECT_EQ(policy.vpnPatterns, Strings{"^yt[0-9]+\\.example$"});
    EXPECT_EQ(policy.vpnCIDRs, Strings{"203.0.113.0/24"});
    EXPECT_EQ(policy.directDomains, fixtureCatalog().directDomains);
    EXPECT_TRUE(policy.ruCIDRs.empty());
    EXPECT_FALSE(policy.directIPv6);
    // The networks are not merely left out of the result: outside smart mode they are not read at
    // all.
    EXPECT_EQ(source.networksCalls, 0);
}

TEST(NativePolicyTest, SitesAddsEnabledSitesNormalised) {
    CountingSources source;
    // The typed name loses its outer dot and capitals, so Mine.Example.com. becomes
    // mine.example.com. The disabled site is skipped, and with no service selected the other VPN
    // lists stay empty.
    const auto onlySite = RoutingCatalog::nativePolicy(
        settingsWith(RoutingMode::sites, {}, {{"Mine.Example.com.", true}, {"off.example.com", false}}), false,
        source.sources());
    EXPECT_EQ(onlySite.mode, "sites");
    EXPECT_EQ(onlySite.vpnDomains, Strings{"mine.example.com"});
    EXPECT_TRUE(onlySite.vpnExactDomains.empty());
    EXPECT_TRUE(onlySite.vpnPatterns.empty());
    EXPECT_TRUE(onlySite.vpnCIDRs.empty());
    EXPECT_TRUE(onlySite.ruCIDRs.empty());

    // telegram.org comes both from the service and from the user. Four names go in, and three come
    // out once the service and site lists are merged.
    const auto withService = RoutingCatalog::nativePolicy(
        settingsWith(RoutingMode::sites, {"telegram"}, {{"telegram.org", true}, {"a.example.com", true}}), false,
        source.sources());
    EXPECT_EQ(withService.vpnDomains, (Strings{"a.example.com", "shared.example", "telegram.org"}));
    EXPECT_EQ(withService.vpnExactDomains, (Strings{"t.me", "youtu.be"}));
    EXPECT_EQ(withService.vpnCIDRs, (Strings{"198.51.100.0/24", "2001:db8::/32"}));
    EXPECT_EQ(source.networksCalls, 0);
}

TEST(NativePolicyTest, ListsAreSortedByBytes) {
    CountingSources source;
    // The first bytes are 0x42 for B, 0x61 for a, 0x7A for z and 0xC3 for é, which gives the
    // expected order. Comparing bytes as signed would put é first, and a locale's order could mix
    // the capitals in.
    source.catalog.services = {{"youtube", "Y", {"z.example", "é.example", "B.example", "a.example", "z.example"}, {}, {}, {}}};
    const auto policy =
        RoutingCatalog::nativePolicy(settingsWith(RoutingMode::full, {"youtube"}), false, source.sources());
    EXPECT_EQ(policy.vpnDomains, (Strings{"B.example", "a.example", "z.example", "é.example"}));
}

TEST(NativePolicyTest, FailuresComeInOrder) {
    // Turns a thrown catalog error into a value that can be compared; nullopt means the JSON was
    // produced. A validation error is not caught here and would fail the test.
    const auto catalogError = [](RoutingMode mode, CountingSources& source) -> std::optional<RoutingCatalogError> {
        try {
            (void)RoutingCatalog::nativePolicyJSON(settingsWith(mode, {"youtube"}), false, source.sources());
            return std::nullopt;
        } catch (const RoutingCatalogError& error) {
            return error;
        }
    };
    {
        // Invalid settings fail before any file is read.
        CountingSources source;
        // If the catalog were read first, this error would be thrown in place of the validation
        // error expected below.
        source.servicesFailure = RoutingCatalogError::missingResource("services");
        std::vector<CustomSite> sites;
        // The 129 names all differ, so it is their number that is refused and not a repeat. Smart
        // ignores sites when it builds the policy, but the settings are still validated as a
        // whole.
        for (int i = 0; i < 129; ++i) sites.push_back({"s" + std::to_string(i) + ".example.com", true});
        try {
            (void)RoutingCatalog::nativePolicy(settingsWith(RoutingMode::smart, {}, sites), false, source.sources());
            ADD_FAILURE() << "no error";
        } catch (const RoutingValidationError& error) {
            EXPECT_EQ(error.kind(), RoutingValidationError::Case::tooManySites);
        }
        EXPECT_EQ(source.servicesCalls, 0);
    }
    {
        // Both sources would fail; the error from the catalog wins, and the networks are never
        // asked for.
        CountingSources source;
        source.servicesFailure = RoutingCatalogError::invalidResource("services");
        source.networksFailure = RoutingCatalogError::missingResource("ru-networks");
        EXPECT_EQ(catalogError(RoutingMode::smart, source), RoutingCatalogError::invalidResource("services"));
        EXPECT_EQ(source.networksCalls, 0);
    }
    {
        // The same broken networks source stops smart but not full or sites, since those two do
        // not read it.
        CountingSources source;
        source.networksFailure = RoutingCatalogError::missingResource("ru-networks");
        EXPECT_EQ(catalogError(RoutingMode::smart, source), RoutingCatalogError::missingResource("ru-networks"));
        EXPECT_EQ(catalogError(RoutingMode::full, source), std::nullopt);
        EXPECT_EQ(catalogError(RoutingMode::sites, source), std::nullopt);
    }
}

TEST(NativePolicyTest, TextThatIsNotUTF8IsAGeneratedPolicyError) {
    CountingSources source;
    // The byte 0xFF cannot occur in UTF-8. The escape ends at the dot, which is not a hex digit,
    // so exactly one bad byte is inserted.
    source.catalog.directDomains = {"bad\xFF.example"};
    const auto settings = settingsWith(RoutingMode::full, {});
    // Building the policy only copies the text, so the bad byte passes here and comes to light
    // when JSON is written.
    EXPECT_NO_THROW((void)RoutingCatalog::nativePolicy(settings, false, source.sources()));
    try {
        (void)RoutingCatalog::nativePolicyJSON(settings, false, source.sources());
        ADD_FAILURE() << "no error";
    } catch (const RoutingCatalogError& error) {
        // The error names the generated policy and not the catalog it came from, because the
        // failure arises while encoding the result.
        EXPECT_EQ(error, RoutingCatalogError::invalidResource("generated-policy"));
        EXPECT_EQ(error.errorDescription(), "Повреждён routing resource: generated-policy.");
    }
}

TEST(NativePolicyJSON, CarriesAllEightKeysAndReadsBack) {
    CountingSources source;
    const auto settings = settingsWith(RoutingMode::smart, {});
    const std::string json = RoutingCatalog::nativePolicyJSON(settings, true, source.sources());
    const auto document = nlohmann::json::parse(json);
    // Together with the key checks below, a size of eight proves that there are no extra keys.
    EXPECT_EQ(document.size(), 8u);
    for (const char* key : {"mode", "vpnDomains", "vpnExactDomains", "vpnPatterns", "vpnCIDRs", "directDomains",
                            "ruCIDRs", "directIPv6"}) {
        EXPECT_TRUE(document.contains(key)) << key;
    }
    // The JSON is compact, on one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // The policy is built a second time from the same sources, so this checks the round trip and
    // also that building is repeatable.
    EXPECT_EQ(RoutingNativePolicy::decodeJSON(json), RoutingCatalog::nativePolicy(settings, true, source.sources()));
    // Empty lists are written as empty arrays, not left out.
    const auto full = nlohmann::json::parse(
        RoutingCatalog::nativePolicyJSON(settingsWith(RoutingMode::full, {}), false, source.sources()));
    EXPECT_EQ(full.at("ruCIDRs"), nlohmann::json::array());
    EXPECT_EQ(full.at("vpnDomains"), nlohmann::json::array());
}

TEST(NativePolicyJSON, ReadingRequiresEveryKeyWithItsType) {
    const nlohmann::json complete = {{"mode", "sites"},        {"vpnDomains", {"a.example"}}, {"vpnExactDomains", nlohmann::json::array()},
                                     {"vpnPatterns", {"^x"}},  {"vpnCIDRs", {"192.0.2.0/24"}}, {"directDomains", {"ru"}},
                                     {"ruCIDRs", nlohmann::json::array()}, {"directIPv6", false}};
    const auto decoded = RoutingNativePolicy::decodeJSON(complete.dump());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (RoutingNativePolicy{"sites", {"a.example"}, {}, {"^x"}, {"192.0.2.0/24"}, {"ru"}, {}, false}));
    // Writing the decoded policy and reading it again must give an equal value, so neither
    // direction loses a field.
    EXPECT_EQ(RoutingNativePolicy::decodeJSON(decoded->encodeJSON()), decoded);

    // Each key is tested twice on a fresh copy, once removed and once with a wrong type, so only
    // one thing is wrong at a time and no key can turn out to be optional.
    for (const auto& [key, value] : complete.items()) {
        auto missing = complete;
        missing.erase(key);
        EXPECT_EQ(RoutingNativePolicy::decodeJSON(missing.dump()), std::nullopt) << "without " << key;
        auto wrongType = complete;
        // The replacement must never have the right type by chance: the string mode becomes a
        // number, and the lists and the flag become a string.
        wrongType[key] = value.is_string() ? nlohmann::json(1) : nlohmann::json("x");
        EXPECT_EQ(RoutingNativePolicy::decodeJSON(wrongType.dump()), std::nullopt) << "mistyped " << key;
    }
    auto mixedList = complete;
    // One number among the strings makes the whole document unreadable; the bad element is not
    // skipped.
    mixedList["vpnCIDRs"] = {"192.0.2.0/24", 7};
    EXPECT_EQ(RoutingNativePolicy::decodeJSON(mixedList.dump()), std::nullopt);
    // Valid JSON that is not an object gives nullopt as well, not an exception.
    EXPECT_EQ(RoutingNativePolicy::decodeJSON("[]"), std::nullopt);
    EXPECT_EQ(RoutingNativePolicy::decodeJSON(""), std::nullopt);
}

// Gives each test its own folder that holds only the service catalog. The networks file is left
// out so that a test can see what its absence does and then add it.
class NativePolicyFolder : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zavo-policy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The stream is a temporary that is destroyed at the end of the statement, so the file is
        // flushed and closed before it is read.
        std::ofstream(folder_ / "services.json") << fixtureCatalog().encodeJSON();
    }
    // GoogleTest also calls this after a failed assertion in the test body, so a failing run does
    // not leave its folder behind.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

TEST_F(NativePolicyFolder, ReadsTheResourceFilesOfAFolder) {
    // Works although ru-networks.json does not exist yet, because full mode does not need it.
    const auto full = RoutingCatalog::nativePolicy(settingsWith(RoutingMode::full, {"telegram"}), false, folder_);
    EXPECT_EQ(full.vpnDomains, (Strings{"shared.example", "telegram.org"}));
    try {
        (void)RoutingCatalog::nativePolicyJSON(settingsWith(RoutingMode::smart, {}), false, folder_);
        ADD_FAILURE() << "no error";
    } catch (const RoutingCatalogError& error) {
        EXPECT_EQ(error, RoutingCatalogError::missingResource("ru-networks"));
    }
    // The same folder succeeds once the file is there, so the earlier failure was not remembered.
    std::ofstream(folder_ / "ru-networks.json") << fixtureNetworks().encodeJSON();
    EXPECT_EQ(RoutingCatalog::nativePolicy(settingsWith(RoutingMode::smart, {}), true, folder_).ruCIDRs,
              fixtureNetworks().cidrs);
}

// The routing core refuses a policy beyond its limits or with malformed rules;
// the shipped catalog must compile into one it accepts in every mode.
TEST(NativePolicyShippedCatalog, CompilesIntoAPolicyTheCoreAccepts) {
    for (const auto mode : allRoutingModes) {
        // Starts from the default selection of services and changes only the mode, so the checks
        // cover what a fresh setup would send to the core.
        auto settings = RoutingSettings::defaultSettings();
        settings.mode = mode;
        // Without a source argument the policy is built from the shipped resources instead of a
        // fixture.
        const auto policy = RoutingCatalog::nativePolicy(settings, false);
        EXPECT_LE(policy.vpnDomains.size(), 10000u);
        EXPECT_LE(policy.vpnPatterns.size(), 64u);
        EXPECT_LE(policy.vpnCIDRs.size(), 1000u);
        EXPECT_LE(policy.ruCIDRs.size(), 40000u);
        // Works in both directions: smart must have networks, and the other modes must have none.
        EXPECT_EQ(policy.ruCIDRs.empty(), mode != RoutingMode::smart);
        // For full and sites this also means that the default settings select at least one service
        // with domains.
        EXPECT_FALSE(policy.vpnDomains.empty());
        for (const Strings* list : {&policy.vpnDomains, &policy.vpnExactDomains, &policy.directDomains}) {
            for (const auto& rule : *list) {
                // A rule must be a bare host suffix of at most 253 bytes: no spaces, URL
                // characters or line breaks, and no closing dot.
                EXPECT_TRUE(!rule.empty() && rule.size() <= 253 && rule.find_first_of(" /\\:@\n\r") == std::string::npos &&
                            rule.back() != '.')
                    << rule;
                // Catalog names are copied into the policy as written, so capitals in the catalog
                // would arrive here.
                EXPECT_EQ(rule.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << rule;
            }
        }
        for (const auto& pattern : policy.vpnPatterns) {
            // RE2 has no backreferences or lookaround, so a pattern that is valid elsewhere may
            // still fail. Quiet keeps RE2 from logging the error, and the pattern is shown by the
            // assertion instead.
            EXPECT_TRUE(RE2(pattern, RE2::Quiet).ok()) << pattern;
        }
        for (const Strings* list : {&policy.vpnCIDRs, &policy.ruCIDRs}) {
            for (const auto& cidr : *list) {
                // Parsing throws on a malformed range, so a bad entry is reported with its text
                // and the loop goes on to the next.
                EXPECT_NO_THROW((void)CIDRRoute::parse(cidr)) << cidr;
            }
        }
        // The limit is 2 MiB, since 2 * 1024 * 1024 = 2097152. It is measured on the encoded text
        // because lists within their entry limits could still be too long together.
        EXPECT_LE(RoutingCatalog::nativePolicyJSON(settings, false).size(), 2097152u);
    }
}

}  // namespace
}  // namespace zavo
