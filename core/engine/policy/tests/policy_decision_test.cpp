/*
 * Tests whether a host name and address are sent through the VPN. Fixed tables cover the modes
 * full, smart and sites, the precedence between rule kinds, and odd placements of dots. Cases go
 * through both ViaVPN and ViaVPNLinear, so the hashed lookup is held against a plain scan of the
 * rules. A seeded generator then compares the two on random rules and names, where no expected
 * answer is written down and agreement is the test. Policies are built by ParsePolicy, so the
 * documents here have to pass its checks first.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavo/engine/policy.hpp"

namespace zavo::engine {
namespace {

using nlohmann::json;

// Empty text stands for an unknown address. Text that does not parse records a test failure and
// still returns the empty result, so a typing error in a table cannot pass as a case without an
// address.
std::optional<net::IPAddress> ip(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    auto address = net::IPAddress::parse(text);
    EXPECT_TRUE(address) << text;
    return address;
}

struct DecisionCase {
    const char* name;
    const char* document;
    const char* host;
    const char* address;  // empty: the invalid address
    bool viaVPN;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

class DecisionTest : public testing::TestWithParam<DecisionCase> {};

// The same expectation is applied to both implementations, so a wrong answer shared by the two is
// caught here, which the random comparison below could not do.
TEST_P(DecisionTest, ViaVPN) {
    const auto& c = GetParam();
    const auto policy = ParsePolicy(c.document);
    EXPECT_EQ(policy->ViaVPN(c.host, ip(c.address)), c.viaVPN) << c.name;
    EXPECT_EQ(policy->ViaVPNLinear(c.host, ip(c.address)), c.viaVPN) << c.name;
}

// The networks cover the whole of IPv4 and IPv6 and the direct rule covers shop.example, yet the
// expected answer stays true: in mode full the rules do not affect the decision.
constexpr const char* fullWithRules =
    R"({"mode":"full","directDomains":["example"],"ruCIDRs":["0.0.0.0/0","::/0"]})";
constexpr const char* smartMail =
    R"({"mode":"smart","vpnDomains":["mail.example"],"directDomains":["example"],"ruCIDRs":["10.0.0.0/8"]})";
constexpr const char* smartRU = R"({"mode":"smart","ruCIDRs":["10.0.0.0/8","2001:db8::/32"]})";
constexpr const char* smartVPNNet =
    R"({"mode":"smart","vpnCIDRs":["10.1.0.0/16"],"directDomains":["example"],"ruCIDRs":["10.0.0.0/8"]})";
constexpr const char* sitesExample = R"({"mode":"sites","vpnDomains":["example.test"]})";
// The same network stands in both CIDR lists and cdn.test is a direct rule, to show that sites
// looks at the VPN lists alone. The doubled backslashes are JSON escapes, so the first pattern
// reaches RE2 as ^video\d*\.cdn\. and the second, ^$, matches an empty name.
constexpr const char* sitesMixed =
    R"({"mode":"sites","vpnExactDomains":["only.test"],"vpnPatterns":["^video\\d*\\.cdn\\.","^$"],)"
    R"("vpnCIDRs":["192.0.2.0/24"],"directDomains":["cdn.test"],"ruCIDRs":["192.0.2.0/24"]})";
constexpr const char* sitesUnicode = R"({"mode":"sites","vpnDomains":["пример.рф","straße.test"]})";

// An empty host or address means that it is unknown. Names are matched without regard to case and
// after removing one trailing dot, so example.test.. keeps a dot and fails to match example.test.
// A domain rule covers the name itself and names that end in a dot plus the rule, which is why
// notexample.test is not covered. The lambda turns the case name into the test name, so names have
// to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTest,
    testing::Values(
        DecisionCase{"FullEmptyNameNoAddress", fullWithRules, "", "", true},
        DecisionCase{"FullDirectName", fullWithRules, "shop.example", "", true},
        DecisionCase{"FullRussianAddress", fullWithRules, "", "10.0.0.1", true},
        DecisionCase{"SmartVPNRuleBeatsDirect", smartMail, "mail.example", "", true},
        DecisionCase{"SmartVPNRuleCoversSubdomain", smartMail, "a.mail.example", "10.0.0.1", true},
        DecisionCase{"SmartDirectName", smartMail, "shop.example", "", false},
        DecisionCase{"SmartDirectRuleItself", smartMail, "example.", "", false},
        DecisionCase{"SmartDirectNameAnyCase", smartMail, "SHOP.Example.", "192.0.2.1", false},
        DecisionCase{"SmartDirectNeedsLabelBoundary", smartMail, "notexample", "", true},
        DecisionCase{"SmartOtherNameRussianAddress", smartRU, "some.test", "10.2.3.4", false},
        DecisionCase{"SmartOtherNameNoAddress", smartRU, "some.test", "", true},
        DecisionCase{"SmartOtherNameForeignAddress", smartRU, "some.test", "192.0.2.1", true},
        DecisionCase{"SmartMappedRussianAddress", smartRU, "", "::ffff:10.9.9.9", false},
        DecisionCase{"SmartRussianIPv6", smartRU, "", "2001:db8::5", false},
        DecisionCase{"SmartNoNameNoAddress", smartRU, "", "", true},
        DecisionCase{"SmartVPNNetworkBeatsDirectName", smartVPNNet, "shop.example", "10.1.0.9", true},
        DecisionCase{"SmartVPNNetworkBeatsRussianNetwork", smartVPNNet, "", "10.1.200.1", true},
        DecisionCase{"SmartRussianOutsideVPNNetwork", smartVPNNet, "", "10.2.0.1", false},
        DecisionCase{"SitesRuleAnyCaseTrailingDot", sitesExample, "Docs.Example.Test.", "", true},
        DecisionCase{"SitesRuleItself", sitesExample, "example.test", "", true},
        DecisionCase{"SitesNotOnLabelBoundary", sitesExample, "notexample.test", "", false},
        DecisionCase{"SitesOnlyOneTrailingDotRemoved", sitesExample, "example.test..", "", false},
        DecisionCase{"SitesUnmatched", sitesExample, "other.test", "192.0.2.1", false},
        DecisionCase{"SitesExactName", sitesMixed, "Only.Test", "", true},
        DecisionCase{"SitesExactExcludesSubdomain", sitesMixed, "a.only.test", "", false},
        DecisionCase{"SitesPatternUnanchored", sitesMixed, "video12.cdn.test", "", true},
        DecisionCase{"SitesPatternAnchorHolds", sitesMixed, "x.video12.cdn.test", "", false},
        DecisionCase{"SitesPatternMatchingEmptyName", sitesMixed, "", "198.51.100.1", true},
        DecisionCase{"SitesVPNNetwork", sitesMixed, "a.b", "192.0.2.77", true},
        DecisionCase{"SitesIgnoresDirectRules", sitesMixed, "cdn.test", "198.51.100.1", false},
        DecisionCase{"SitesUnicodeName", sitesUnicode, "WWW.ПРИМЕР.РФ.", "", true},
        DecisionCase{"SitesUnicodeSharpS", sitesUnicode, "STRAßE.TEST", "", true},
        DecisionCase{"SitesUnicodeOtherName", sitesUnicode, "пример.рус", "", false}),
    [](const testing::TestParamInfo<DecisionCase>& param) { return std::string(param.param.name); });

// selected() compares its argument as given. Upper case or a final dot makes it miss, so callers
// have to pass a normalised name.
TEST(SelectedTest, ComparesBytesOfAnAlreadyNormalisedName) {
    const auto policy = ParsePolicy(R"({"mode":"sites","vpnDomains":["example.test"]})");
    EXPECT_TRUE(policy->selected("a.example.test"));
    EXPECT_FALSE(policy->selected("A.EXAMPLE.TEST"));  // normalising is ViaVPN's job
    EXPECT_FALSE(policy->selected("a.example.test."));
}

// Random rule sets and names over a tiny alphabet, so that rules and names
// share suffixes, dots pile up and labels are empty, then every name decided
// by hashing and by scanning.
class Generator {
  public:
    // The output of mt19937_64 is fixed by the C++ standard, and the draws use plain remainders
    // and no library distributions, whose results may differ. A seed therefore gives the same
    // sequence on different platforms.
    explicit Generator(uint64_t seed) : random_(seed) {}

    // Rules use the lower-case pieces alone, because ParsePolicy rejects rules with capitals and
    // the document could not be dumped with the invalid byte. At least one piece is drawn, so a
    // rule is not empty either.
    std::string name(bool forRule) {
        static const std::vector<std::string> pieces{"a",  "b", "ab", "ba", ".",   ".",
                                                     "..", "x", "ц",  "ß",  "com", "e"};
        // Holds letters whose lower-case form is awkward, such as İ and Σ, and a byte that is not
        // valid UTF-8, to see that both lookups treat them alike.
        static const std::vector<std::string> upper{"A", "B", "Ц", "X", "COM", "İ", "Σ", "\xFF"};
        std::string text;
        const int count = 1 + static_cast<int>(random_() % 6);
        for (int i = 0; i < count; ++i) {
            if (!forRule && random_() % 5 == 0) {
                text += upper[random_() % upper.size()];
            } else {
                text += pieces[random_() % pieces.size()];
            }
        }
        // One name in four gets an extra final dot, on top of the dots that the pieces bring
        // along.
        if (!forRule && random_() % 4 == 0)
            text += ".";
        return text;
    }

    // Draws from zero up to and including the maximum, so empty lists occur, and the same rule may
    // appear twice.
    std::vector<std::string> rules(std::size_t maximum) {
        std::vector<std::string> list;
        const std::size_t count = random_() % (maximum + 1);
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(name(true));
        return list;
    }

    // Shares the engine with name() and rules(), so adding or moving a call changes everything
    // generated after it.
    uint64_t next() { return random_(); }

  private:
    std::mt19937_64 random_;
};

TEST(DecisionEquivalenceTest, HashedLookupsAgreeWithScanningRules) {
    Generator generator(7);
    // In order: no address, one in the direct network, one in the VPN network, the mapped form of
    // the direct one, and an IPv6 address that is in neither.
    const std::vector<std::optional<net::IPAddress>> addresses{std::nullopt, ip("10.0.0.1"), ip("192.0.2.1"),
                                                               ip("::ffff:10.0.0.1"), ip("2001:db8::1")};
    int viaCount = 0;
    int directCount = 0;
    for (int round = 0; round < 300; ++round) {
        const char* mode = round % 2 == 0 ? "smart" : "sites";
        // Both network lists are filled in each round. Without ruCIDRs a smart document would be
        // refused, and without vpnCIDRs a sites document whose random domain lists came out empty
        // would be refused too.
        json document{{"mode", mode},
                      {"vpnDomains", generator.rules(6)},
                      {"vpnExactDomains", generator.rules(3)},
                      {"directDomains", generator.rules(6)},
                      {"vpnCIDRs", {"192.0.2.0/24"}},
                      {"ruCIDRs", {"10.0.0.0/8"}}};
        if (generator.next() % 4 == 0)
            document["vpnPatterns"] = {"b\\.a"};
        const auto policy = ParsePolicy(document.dump());
        for (int probe = 0; probe < 200; ++probe) {
            const std::string host = generator.name(false);
            // selected() and its linear twin need the normalised name, whereas ViaVPN and
            // ViaVPNLinear below take the raw host.
            const std::string normalised = NormalizeHost(host);
            // A fatal assertion stops at the first disagreement and prints the document and host,
            // which is enough to repeat the case alone.
            ASSERT_EQ(policy->selected(normalised), policy->selectedLinear(normalised))
                << document.dump() << " host " << host;
            const auto& address = addresses[generator.next() % addresses.size()];
            const bool via = policy->ViaVPN(host, address);
            ASSERT_EQ(via, policy->ViaVPNLinear(host, address)) << document.dump() << " host " << host;
            (via ? viaCount : directCount)++;
        }
    }
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(viaCount, 5000);
    // With 300 rounds of 200 probes there are 60000 decisions. Had nearly all gone one way,
    // agreement would show little.
    EXPECT_GT(directCount, 5000);
}

struct TrickyCase {
    const char* host;
    bool viaVPN;
};

// Rules with leading, trailing and repeated dots and single labels, in mode
// sites (only VPN rules say "via") and in mode smart (only direct rules say
// "direct", as no address is known).
TEST(DecisionEquivalenceTest, TrickyRules) {
    // These rules pass the checks because dots are not restricted, not even a rule that is a
    // single dot. Matching is purely textual, with the rule's own dots counted in addition to the
    // boundary dot.
    const auto sites = ParsePolicy(json{
        {"mode", "sites"},
        {"vpnDomains", {".lead.test", "trail.test.", ".", "single", "a..b"}},
        {"vpnExactDomains",
         {"exact."}}}.dump());
    // One final dot is removed before matching. So trail.test.. becomes trail.test. and equals the
    // rule, while trail.test. becomes trail.test and does not. Likewise .. becomes a single dot,
    // which is a rule, and x... becomes x.., which ends in the boundary dot plus that rule, but
    // x.. becomes x. and lacks the boundary.
    const TrickyCase sitesCases[] = {
        {".lead.test", true},   {"x..lead.test", true},   {"x.lead.test", false}, {"lead.test", false},
        {"trail.test..", true}, {"a.trail.test..", true}, {"trail.test.", false}, {".", false},
        {"..", true},           {"x...", true},           {"x..", false},         {"single", true},
        {"x.single", true},     {"SINGLE.", true},        {"xsingle", false},     {"w.a..b", true},
        {"a..b", true},         {"a.b", false},           {".b", false},          {"exact..", true},
        {"exact.", false},      {"x.exact..", false},
    };
    for (const auto& c : sitesCases) {
        EXPECT_EQ(sites->ViaVPN(c.host, std::nullopt), c.viaVPN) << c.host;
        EXPECT_EQ(sites->ViaVPNLinear(c.host, std::nullopt), c.viaVPN) << c.host;
    }

    // The network list is there because smart mode requires one; with no address in the cases
    // below it cannot affect a decision.
    const auto smart = ParsePolicy(json{
        {"mode", "smart"},
        {"directDomains", {"ample.test", "..x", "ru"}},
        {"ruCIDRs", {"10.0.0.0/8"}}}.dump());
    // Here true means that no direct rule matched. example.test ends in ample.test but has no dot
    // before it. The rule ..x needs three dots when something precedes it, so y...x is direct and
    // y..x is not.
    const TrickyCase smartCases[] = {
        {"example.test", true},  {"ample.test", false},
        {"x.ample.test", false}, {"..x", false},
        {"y...x", false},        {"y..x", true},
        {"ya.ru", false},        {"YA.RU.", false},
        {"yaru", true},          {"", true},
    };
    for (const auto& c : smartCases) {
        EXPECT_EQ(smart->ViaVPN(c.host, std::nullopt), c.viaVPN) << c.host;
        EXPECT_EQ(smart->ViaVPNLinear(c.host, std::nullopt), c.viaVPN) << c.host;
    }
}

}  // namespace
}  // namespace zavo::engine
