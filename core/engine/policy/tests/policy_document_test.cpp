/*
 * Tests how ParsePolicy accepts or rejects a document and which error it gives. A table pairs
 * faulty documents with the exact error text, including documents with two faults that pin down
 * the order of the checks. Further tests sit right at the size and count limits, then read back
 * the fields of accepted documents and compare error values. Helpers build large lists in code, so
 * that the limits are reached without long literals. Error cases pass through errorOf, which turns
 * the outcome into a string to compare.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavo/engine/policy.hpp"

namespace zavo::engine {
namespace {

using nlohmann::json;

// Turns success into the text parsed, so one comparison covers both outcomes. An exception of
// another type is not caught here and fails the test that called it.
std::string errorOf(std::string_view text) {
    try {
        ParsePolicy(text);
    } catch (const PolicyError& error) {
        // The two accessors must give the same text; this is checked on every rejected document
        // that passes through.
        EXPECT_STREQ(error.what(), error.errorDescription().c_str());
        return error.errorDescription();
    }
    return "parsed";
}

// Calls make with 0 up to count - 1, so a generator that depends on its index yields distinct
// rules, and the last one carries the number count - 1.
std::vector<std::string> numbered(std::size_t count, const std::function<std::string(std::size_t)>& make) {
    std::vector<std::string> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        items.push_back(make(i));
    return items;
}

std::string cidr4(std::size_t i) {
    return std::to_string(10 + (i >> 16) % 200) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + ".0/24";
}

// The document is an owning string because many cases assemble theirs at run time with dump() or
// concatenation; the expected text is a literal.
struct ErrorCase {
    const char* name;
    std::string document;
    const char* error;
};

// Keeps failure output to the case name. Without it a document of more than two mebibytes could be
// printed in full.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class PolicyErrorTest : public testing::TestWithParam<ErrorCase> {};

// Compares the complete text, so a document rejected for a different reason than intended fails
// the test.
TEST_P(PolicyErrorTest, FirstFailedCheckGivesItsText) {
    EXPECT_EQ(errorOf(GetParam().document), GetParam().error) << GetParam().name;
}

// A JSON member without braces, for pasting into smart documents, so that a missing network list
// is not a second fault in them.
const std::string ru = R"("ruCIDRs":["10.0.0.0/8"])";

// The cases follow the order of the checks in ParsePolicy: size, shape, mode, counts, domains,
// patterns, networks, and last what the mode requires. Cases with Beats in the name hold two
// faults and expect the text of the earlier check; {"mode":"bad","x":true} reports an invalid
// policy because the unknown key stops decoding before the mode is looked at. The count cases
// exceed a limit by exactly one, such as 65 patterns or 1001 VPN networks, and LongDomain is one
// byte over at 254. Moving a check in ParsePolicy shows up here first.
INSTANTIATE_TEST_SUITE_P(
    Texts, PolicyErrorTest,
    testing::Values(
        ErrorCase{"OneByteOverLimit", std::string(maximumPolicyBytes + 1, ' '),
                  "routing policy exceeds limit"},
        ErrorCase{"EmptyText", "", "invalid routing policy"},
        ErrorCase{"WhiteSpaceOnly", "  \n", "invalid routing policy"},
        ErrorCase{"Malformed", R"({"mode":"full")", "invalid routing policy"},
        ErrorCase{"TopLevelArray", R"([{"mode":"full"}])", "invalid routing policy"},
        ErrorCase{"TopLevelString", R"("full")", "invalid routing policy"},
        ErrorCase{"UnknownKey", R"({"mode":"smart",)" + ru + R"(,"extra":1})", "invalid routing policy"},
        ErrorCase{"KeyInOtherCase", R"({"Mode":"full"})", "invalid routing policy"},
        ErrorCase{"ListKeyInOtherCase", R"({"mode":"full","vpndomains":["a.test"]})",
                  "invalid routing policy"},
        ErrorCase{"RepeatedKey", R"({"mode":"full","mode":"full"})", "invalid routing policy"},
        ErrorCase{"RepeatedListKey", R"({"mode":"full","vpnDomains":[],"vpnDomains":[]})",
                  "invalid routing policy"},
        ErrorCase{"TrailingText", R"({"mode":"full"} x)", "invalid routing policy"},
        ErrorCase{"SecondObject", R"({"mode":"full"}{})", "invalid routing policy"},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBF{\"mode\":\"full\"}", "invalid routing policy"},
        ErrorCase{"ModeNumber", R"({"mode":1})", "invalid routing policy"},
        ErrorCase{"ModeNull", R"({"mode":null})", "invalid routing policy"},
        ErrorCase{"ListNull", R"({"mode":"full","vpnDomains":null})", "invalid routing policy"},
        ErrorCase{"ListOfNumbers", R"({"mode":"full","vpnCIDRs":[1]})", "invalid routing policy"},
        ErrorCase{"ListOfLists", R"({"mode":"full","vpnDomains":[["a.test"]]})", "invalid routing policy"},
        ErrorCase{"ListAsString", R"({"mode":"full","vpnDomains":"a.test"})", "invalid routing policy"},
        ErrorCase{"ListAsObject", R"({"mode":"full","vpnDomains":{}})", "invalid routing policy"},
        ErrorCase{"FlagAsString", R"({"mode":"full","directIPv6":"true"})", "invalid routing policy"},
        ErrorCase{"FlagAsNumber", R"({"mode":"full","directIPv6":1})", "invalid routing policy"},
        ErrorCase{"NotUTF8", "{\"mode\":\"full\",\"vpnDomains\":[\"a\xFF\"]}", "invalid routing policy"},
        ErrorCase{"UnknownKeyBeatsBadMode", R"({"mode":"bad","x":true})", "invalid routing policy"},
        ErrorCase{"MissingMode", R"({"ruCIDRs":["10.0.0.0/8"]})", "unknown routing mode"},
        ErrorCase{"ModeInOtherCase", R"({"mode":"Smart",)" + ru + "}", "unknown routing mode"},
        ErrorCase{"ModeWithBlank", R"({"mode":"full "})", "unknown routing mode"},
        ErrorCase{"BadModeBeatsCounts",
                  json{{"mode", "none"}, {"vpnPatterns", std::vector<std::string>(65, "a")}}.dump(),
                  "unknown routing mode"},
        ErrorCase{"TooManyPatterns",
                  json{{"mode", "full"}, {"vpnPatterns", std::vector<std::string>(65, "a")}}.dump(),
                  "too many routing rules"},
        ErrorCase{"TooManyVPNCIDRs", json{{"mode", "full"}, {"vpnCIDRs", numbered(1001, cidr4)}}.dump(),
                  "too many routing rules"},
        ErrorCase{"TooManyDomains",
                  json{{"mode", "full"},
                       {"vpnDomains",
                        numbered(10001, [](std::size_t i) { return "d" + std::to_string(i) + ".test"; })}}
                      .dump(),
                  "too many routing rules"},
        ErrorCase{"TooManyRUCIDRs", json{{"mode", "smart"}, {"ruCIDRs", numbered(40001, cidr4)}}.dump(),
                  "too many routing rules"},
        ErrorCase{"CountsBeatDomainSyntax",
                  json{{"mode", "full"}, {"vpnDomains", {"BAD"}}, {"vpnCIDRs", numbered(1001, cidr4)}}.dump(),
                  "too many routing rules"},
        ErrorCase{"UpperCaseDomain", R"({"mode":"full","vpnDomains":["Example.test"]})",
                  "invalid domain rule"},
        ErrorCase{"EmptyDomain", R"({"mode":"full","vpnDomains":[""]})", "invalid domain rule"},
        ErrorCase{"LongDomain", json{{"mode", "full"}, {"vpnDomains", {std::string(254, 'a')}}}.dump(),
                  "invalid domain rule"},
        ErrorCase{"Colon", R"({"mode":"full","vpnDomains":["a.test:443"]})", "invalid domain rule"},
        ErrorCase{"Space", R"({"mode":"full","vpnDomains":["a test"]})", "invalid domain rule"},
        ErrorCase{"Slash", R"({"mode":"full","vpnExactDomains":["a.test/x"]})", "invalid domain rule"},
        ErrorCase{"Backslash", R"({"mode":"full","vpnExactDomains":["a\\test"]})", "invalid domain rule"},
        ErrorCase{"AtSign", R"({"mode":"full","directDomains":["me@a.test"]})", "invalid domain rule"},
        ErrorCase{"LineFeed", R"({"mode":"full","directDomains":["a\ntest"]})", "invalid domain rule"},
        ErrorCase{"CarriageReturn", R"({"mode":"full","directDomains":["a\rtest"]})", "invalid domain rule"},
        ErrorCase{"UpperCaseCyrillic", R"({"mode":"full","vpnDomains":["пример.РФ"]})",
                  "invalid domain rule"},
        ErrorCase{"DomainBeatsPattern", R"({"mode":"full","directDomains":["A"],"vpnPatterns":["("]})",
                  "invalid domain rule"},
        ErrorCase{"BadPattern", R"({"mode":"full","vpnPatterns":["ok","(unclosed"]})",
                  "invalid domain expression"},
        ErrorCase{"BackReference", R"({"mode":"full","vpnPatterns":["(a)\\1"]})",
                  "invalid domain expression"},
        ErrorCase{"PatternBeatsCIDR", R"({"mode":"full","vpnPatterns":["["],"vpnCIDRs":["x"]})",
                  "invalid domain expression"},
        ErrorCase{"BadVPNCIDR", R"({"mode":"full","vpnCIDRs":["10.0.0.0"]})", "invalid IP routing rule"},
        ErrorCase{"BadRUCIDR", R"({"mode":"full","ruCIDRs":["10.0.0.0/33"]})", "invalid IP routing rule"},
        ErrorCase{"CIDRBeatsMissingNetworks", R"({"mode":"smart","vpnCIDRs":["::/129"]})",
                  "invalid IP routing rule"},
        ErrorCase{"CIDRBeatsNoSite", R"({"mode":"sites","ruCIDRs":["1.2.3.4/x"]})",
                  "invalid IP routing rule"},
        ErrorCase{"SmartWithoutNetworks", R"({"mode":"smart","vpnDomains":["a.test"]})",
                  "Russian network database is unavailable"},
        ErrorCase{"SmartWithEmptyNetworks", R"({"mode":"smart","ruCIDRs":[]})",
                  "Russian network database is unavailable"},
        ErrorCase{"SitesWithNothing", R"({"mode":"sites"})", "select at least one site"},
        ErrorCase{"SitesWithOnlyPatterns", R"({"mode":"sites","vpnPatterns":["example"]})",
                  "select at least one site"},
        ErrorCase{"SitesWithOnlyDirectAndRU",
                  R"({"mode":"sites","directDomains":["a"],"ruCIDRs":["1.0.0.0/8"]})",
                  "select at least one site"}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });

// The document padded with white space to exactly `size` bytes.
std::string paddedTo(std::string document, std::size_t size) {
    // The blanks go in just before the final character, the closing brace, where JSON permits
    // white space. The size must not be smaller than the document, since the unsigned difference
    // would wrap to a huge count.
    document.insert(document.size() - 1, size - document.size(), ' ');
    return document;
}

// Both documents have the same content and differ by a single blank, so the size alone separates
// acceptance from rejection. The limit itself is still allowed.
TEST(PolicyDocumentTest, SizeLimitIsTwoMebibytesExactly) {
    const std::string document = R"({"mode":"full"})";
    EXPECT_EQ(errorOf(paddedTo(document, maximumPolicyBytes)), "parsed");
    EXPECT_EQ(errorOf(paddedTo(document, maximumPolicyBytes + 1)), "routing policy exceeds limit");
}

// Counterpart of the one-too-many cases in the table: four lists stand exactly at their limits in
// the same document, which has to stay below the size limit as well.
TEST(PolicyDocumentTest, RuleCountsAtTheirLimitsAreAccepted) {
    // The decimal index is read as hexadecimal digits in the IPv6 rules. Numbers from 0 to 999
    // have at most three digits, so they form valid and distinct groups, and 1000 different /48
    // networks result.
    const json document{
        {"mode", "smart"},
        {"vpnPatterns", numbered(64, [](std::size_t i) { return "p" + std::to_string(i); })},
        {"vpnCIDRs", numbered(1000, [](std::size_t i) { return "2001:db8:" + std::to_string(i) + "::/48"; })},
        {"vpnDomains", numbered(10000, [](std::size_t i) { return "d" + std::to_string(i) + ".test"; })},
        {"ruCIDRs", numbered(40000, cidr4)},
    };
    const auto policy = ParsePolicy(document.dump());
    EXPECT_EQ(policy->patterns.size(), 64u);
    // The set sizes count distinct networks, so they equal the list lengths only because the
    // generated rules do not repeat.
    EXPECT_EQ(policy->vpnIPs.size(), 1000u);
    EXPECT_EQ(policy->ruIPs.size(), 40000u);
    // Hits the last of the 10000 domain rules through a subdomain, which shows that the end of the
    // list was kept.
    EXPECT_TRUE(policy->ViaVPN("x.d9999.test", std::nullopt));
    EXPECT_FALSE(policy->ViaVPN("", net::IPAddress::parse("10.0.1.77")));
}

// The limit applies to the rule and not to the host: the name looked up is 255 bytes long and
// still matches as a subdomain.
TEST(PolicyDocumentTest, DomainRuleOf253BytesIsAccepted) {
    const std::string rule(253, 'a');
    const auto policy = ParsePolicy(json{{"mode", "sites"}, {"vpnDomains", {rule}}}.dump());
    EXPECT_TRUE(policy->ViaVPN("x." + rule, std::nullopt));
}

// The public lists keep the document's order, its duplicates and its spelling. Derived data may
// differ from them, as the set sizes at the end show.
TEST(PolicyDocumentTest, FieldsAreReadAsWritten) {
    const auto policy = ParsePolicy(R"( {
        "mode": "smart", "vpnDomains": ["b.test", "a.test", "a.test"], "vpnExactDomains": ["x.test"],
        "vpnPatterns": ["^y\\d+\\.test$"], "vpnCIDRs": ["10.1.2.3/8", "10.0.0.0/8"],
        "directDomains": ["ru", "пример.рф"], "ruCIDRs": ["2a00::/16"], "directIPv6": true } )");
    EXPECT_EQ(policy->Mode, "smart");
    EXPECT_EQ(policy->VPNDomains, (std::vector<std::string>{"b.test", "a.test", "a.test"}));
    EXPECT_EQ(policy->VPNExactDomains, std::vector<std::string>{"x.test"});
    // The document holds the JSON escape of a backslash, which decodes to one; the C++ literal on
    // this line also stands for one, so both sides are ^y\d+\.test$.
    EXPECT_EQ(policy->VPNPatterns, std::vector<std::string>{"^y\\d+\\.test$"});
    // The first rule keeps its host bits here, because masking happens when the prefix set is
    // filled and does not touch the list.
    EXPECT_EQ(policy->VPNCIDRs, (std::vector<std::string>{"10.1.2.3/8", "10.0.0.0/8"}));
    EXPECT_EQ(policy->DirectDomains, (std::vector<std::string>{"ru", "пример.рф"}));
    EXPECT_EQ(policy->RUCIDRs, std::vector<std::string>{"2a00::/16"});
    EXPECT_TRUE(policy->DirectIPv6);
    EXPECT_EQ(policy->vpnIPs.size(), 1u);  // both rules mask to 10.0.0.0/8
    EXPECT_EQ(policy->patterns.size(), 1u);
}

// Only the mode is needed for a full policy. Keys left out give empty lists, an empty set and a
// false flag, whereas an explicit null is refused.
TEST(PolicyDocumentTest, MissingKeysAreEmpty) {
    const auto policy = ParsePolicy(R"({"mode":"full"})");
    EXPECT_TRUE(policy->VPNDomains.empty());
    EXPECT_TRUE(policy->RUCIDRs.empty());
    EXPECT_FALSE(policy->DirectIPv6);
    EXPECT_TRUE(policy->ruIPs.empty());
}

// Mode full does not use its lists for decisions, but a fault in them is still reported, so a
// document cannot hide a bad rule until its mode is changed.
TEST(PolicyDocumentTest, FullModeStillChecksItsLists) {
    EXPECT_EQ(errorOf(R"({"mode":"full","vpnDomains":["A"]})"), "invalid domain rule");
    EXPECT_EQ(errorOf(R"({"mode":"full","ruCIDRs":["nope"]})"), "invalid IP routing rule");
    EXPECT_EQ(errorOf(R"({"mode":"full"})"), "parsed");
}

// Equality follows the kind: an error from a named factory equals one constructed directly with
// the same case, and different cases compare unequal.
TEST(PolicyDocumentTest, ErrorsCompareByCase) {
    EXPECT_EQ(PolicyError::tooManyRules(), PolicyError(PolicyError::Case::tooManyRules));
    EXPECT_FALSE(PolicyError::tooManyRules() == PolicyError::invalidPolicy());
    EXPECT_EQ(PolicyError::noSiteSelected().kind(), PolicyError::Case::noSiteSelected);
}

}  // namespace
}  // namespace zavo::engine
