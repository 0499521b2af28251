/*
 * Follows a policy from mode names and JSON through validation to the compiled route lists.
 * Decoding and validation are tested apart, because decodeJSON() must accept routes that
 * validated() later refuses. The larger tests are tables: validationFailure() turns a throw into a
 * value so that accepted and refused policies fit in one table, and texts() turns routes into
 * strings so that a mismatch prints readable networks.
 */
#include "zavo/split_tunnel/split_tunnel_policy.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace zavo {
namespace {

using Case = RouteValidationError::Case;

// Goes through parse(), so the routes are in normal form; a malformed text throws and fails the
// calling test.
std::vector<CIDRRoute> routes(std::initializer_list<const char*> texts) {
    std::vector<CIDRRoute> result;
    for (const char* text : texts) result.push_back(CIDRRoute::parse(text));
    return result;
}

// Keeps the order, so comparing two of these lists checks the position of each route as well as
// its presence.
std::vector<std::string> texts(const std::vector<CIDRRoute>& list) {
    std::vector<std::string> result;
    for (const auto& route : list) result.push_back(route.description());
    return result;
}

// 10.0.x.y/32 for i in [0, count): all distinct.
std::vector<CIDRRoute> distinctRoutes(int count) {
    std::vector<CIDRRoute> result;
    for (int i = 0; i < count; ++i) {
        result.push_back({"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 32});
    }
    return result;
}

// Gives the kind that validated() threw, or nothing if it returned. An exception of any other type
// passes through and fails the test.
std::optional<Case> validationFailure(const SplitTunnelPolicy& policy) {
    try {
        policy.validated();
        return std::nullopt;
    } catch (const RouteValidationError& error) {
        return error.kind();
    }
}

TEST(SplitTunnelMode, RawValuesInCaseOrder) {
    const auto& all = allSplitTunnelModes();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(rawValue(all[0]), "fullVPN");
    EXPECT_EQ(rawValue(all[1]), "includeOnly");
    EXPECT_EQ(rawValue(all[2]), "excludeSelected");
    // Each name must lead back to its own mode, or a policy could be written that cannot be read
    // again.
    for (const auto mode : all) EXPECT_EQ(splitTunnelModeFromRawValue(rawValue(mode)), mode);
    // Names are matched with regard to case.
    EXPECT_EQ(splitTunnelModeFromRawValue("FullVPN"), std::nullopt);
    EXPECT_EQ(splitTunnelModeFromRawValue(""), std::nullopt);
}

TEST(SplitTunnelPolicy, DefaultIsFullVPNBypassingLocalNetworks) {
    const auto policy = SplitTunnelPolicy::defaultPolicy();
    EXPECT_EQ(policy.mode, SplitTunnelMode::fullVPN);
    EXPECT_TRUE(policy.selectedRoutes.empty());
    EXPECT_TRUE(policy.bypassLocalNetworks);
    // Ties the member defaults of the struct to defaultPolicy(); the two have to be changed
    // together.
    EXPECT_EQ(policy, SplitTunnelPolicy{});
}

// Fixes the order of the checks: the number of routes, then an empty selection, then the form of
// each route.
TEST(SplitTunnelPolicyValidated, ChecksInOrder) {
    const CIDRRoute malformed{"10.0.0.0/8", 8};  // description has two slashes
    // One route over the limit and one malformed: parsing first would report invalidCIDR, so
    // tooManyRoutes shows that the count is checked before.
    auto tooManyMalformed = distinctRoutes(257);
    tooManyMalformed[0] = malformed;

    // The count and the form are checked in full-VPN mode too, although its routes are then
    // dropped; an empty selection is an error only in the other two modes. INT_MAX and INT_MIN are
    // the values to which decoding pins lengths that do not fit an int, so both must be refused
    // here.
    const struct {
        const char* name;
        SplitTunnelPolicy policy;
        std::optional<Case> failure;
    } cases[] = {
        {"257 routes, full VPN", {SplitTunnelMode::fullVPN, distinctRoutes(257), true}, Case::tooManyRoutes},
        {"257 routes checked before their form", {SplitTunnelMode::includeOnly, tooManyMalformed, true},
         Case::tooManyRoutes},
        {"256 routes pass", {SplitTunnelMode::excludeSelected, distinctRoutes(256), false}, std::nullopt},
        {"include nothing", {SplitTunnelMode::includeOnly, {}, true}, Case::emptySelection},
        {"exclude nothing", {SplitTunnelMode::excludeSelected, {}, false}, Case::emptySelection},
        {"full VPN with nothing", {SplitTunnelMode::fullVPN, {}, false}, std::nullopt},
        {"full VPN with a malformed route", {SplitTunnelMode::fullVPN, {malformed}, true}, Case::invalidCIDR},
        {"prefix out of range", {SplitTunnelMode::includeOnly, {{"10.0.0.0", 33}}, true}, Case::invalidCIDR},
        {"huge prefix", {SplitTunnelMode::includeOnly, {{"::", INT_MAX}}, true}, Case::invalidCIDR},
        {"negative prefix", {SplitTunnelMode::includeOnly, {{"::", INT_MIN}}, true}, Case::invalidCIDR},
        {"bad address after good ones",
         {SplitTunnelMode::excludeSelected, {{"10.0.0.0", 8}, {"example.com", 8}}, true}, Case::invalidCIDR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validationFailure(c.policy), c.failure);
    }
}

TEST(SplitTunnelPolicyValidated, NormalisesAndDropsRepeats) {
    const SplitTunnelPolicy input{SplitTunnelMode::includeOnly,
                                  {{"10.1.0.0", 16}, {"10.1.2.3", 16}, {"2001:DB8:0::1", 32}, {" 10.1.0.0", 16},
                                   {"2001:db8::", 32}},
                                  false};
    // A copy taken beforehand, to show that validation leaves the original spelling in the input.
    const SplitTunnelPolicy before = input;
    const auto result = input.validated();
    EXPECT_EQ(input, before);
    EXPECT_EQ(result.mode, SplitTunnelMode::includeOnly);
    EXPECT_FALSE(result.bypassLocalNetworks);
    EXPECT_EQ(texts(result.selectedRoutes), (std::vector<std::string>{"10.1.0.0/16", "2001:db8::/32"}));
}

TEST(SplitTunnelPolicyValidated, FullVPNDropsValidRoutes) {
    const SplitTunnelPolicy input{SplitTunnelMode::fullVPN, routes({"10.0.0.0/8"}), true};
    const auto result = input.validated();
    EXPECT_TRUE(result.selectedRoutes.empty());
    EXPECT_TRUE(result.bypassLocalNetworks);
    // Only the returned policy loses the route; a caller that keeps the input still has the user's
    // selection.
    EXPECT_EQ(input.selectedRoutes.size(), 1u);
}

TEST(SplitTunnelCompiler, RoutesPerModeAndBypass) {
    const std::vector<std::string> defaults{"0.0.0.0/0", "::/0"};
    // Written out instead of being taken from commonLocalNetworks(), so a change to that list is
    // noticed here.
    const std::vector<std::string> local{"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                         "169.254.0.0/16", "fc00::/7",      "fe80::/10"};
    const struct {
        const char* name;
        SplitTunnelPolicy policy;
        std::vector<std::string> included;
        std::vector<std::string> excluded;
    } cases[] = {
        {"full, bypass", {SplitTunnelMode::fullVPN, {}, true}, defaults, local},
        {"full, no bypass", {SplitTunnelMode::fullVPN, {}, false}, defaults, {}},
        {"include, no bypass",
         {SplitTunnelMode::includeOnly, routes({"203.0.113.0/24", "2001:db8::/32"}), false},
         {"203.0.113.0/24", "2001:db8::/32"},
         {}},
        // Included routes are not deduplicated against the local list.
        {"include, bypass", {SplitTunnelMode::includeOnly, routes({"10.0.0.0/8"}), true}, {"10.0.0.0/8"}, local},
        {"exclude, bypass, overlapping local",
         {SplitTunnelMode::excludeSelected, routes({"10.0.0.0/8"}), true},
         defaults,
         local},
        {"exclude, bypass, selected first",
         {SplitTunnelMode::excludeSelected, routes({"fe80::/10", "198.51.100.0/24"}), true},
         defaults,
         {"fe80::/10", "198.51.100.0/24", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
          "fc00::/7"}},
        {"exclude, no bypass", {SplitTunnelMode::excludeSelected, routes({"10.0.0.0/8"}), false}, defaults,
         {"10.0.0.0/8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto compiled = SplitTunnelCompiler::compile(c.policy);
        EXPECT_EQ(texts(compiled.includedRoutes), c.included);
        EXPECT_EQ(texts(compiled.excludedRoutes), c.excluded);
    }
}

TEST(SplitTunnelPolicyJSON, WritesCompactDocument) {
    const SplitTunnelPolicy policy{SplitTunnelMode::excludeSelected, routes({"203.0.113.0/24", "2001:db8::/32"}),
                                   false};
    // The whole string is compared, so the order of the members and the absence of white space are
    // fixed too.
    EXPECT_EQ(policy.encodeJSON(),
              R"({"mode":"excludeSelected","selectedRoutes":[{"address":"203.0.113.0","prefixLength":24},)"
              R"({"address":"2001:db8::","prefixLength":32}],"bypassLocalNetworks":false})");
    // Comparing the optional with a policy also fails if decoding gave nothing.
    EXPECT_EQ(SplitTunnelPolicy::decodeJSON(policy.encodeJSON()), policy);
    // The default policy has no routes, so this covers an empty list on its way out and back.
    EXPECT_EQ(SplitTunnelPolicy::decodeJSON(SplitTunnelPolicy::defaultPolicy().encodeJSON()),
              SplitTunnelPolicy::defaultPolicy());
}

// The members come in another order and with unknown keys, both of which are tolerated. The
// lengths 99 and -4 and the empty address are kept as read, since judging them is left to
// validated().
TEST(SplitTunnelPolicyJSON, ReadsWithoutCheckingRoutes) {
    const auto policy = SplitTunnelPolicy::decodeJSON(
        R"({"extra":1,"bypassLocalNetworks":true,"mode":"includeOnly",)"
        R"("selectedRoutes":[{"address":"10.1.2.3","prefixLength":99,"note":"x"},{"prefixLength":-4,"address":""}]})");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->mode, SplitTunnelMode::includeOnly);
    EXPECT_TRUE(policy->bypassLocalNetworks);
    EXPECT_EQ(policy->selectedRoutes, (std::vector<CIDRRoute>{{"10.1.2.3", 99}, {"", -4}}));
}

// 4294967304 is 2^32 + 8. Cut to 32 bits it would turn into a valid /8 and route a network nobody
// stored; pinned to INT_MAX, it is readable but still fails validation.
TEST(SplitTunnelPolicyJSON, OutOfIntRangePrefixStaysInvalid) {
    const auto policy = SplitTunnelPolicy::decodeJSON(
        R"({"mode":"includeOnly","selectedRoutes":[{"address":"10.0.0.0","prefixLength":4294967304}],)"
        R"("bypassLocalNetworks":true})");
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(policy);
    EXPECT_EQ(validationFailure(*policy), Case::invalidCIDR);
}

TEST(SplitTunnelPolicyJSON, RefusesUnreadableDocuments) {
    // The rows run from documents that are not objects, through missing members, wrong modes and
    // wrong types, to unreadable routes and broken syntax. 8.0 and 8e0 are refused because the
    // parser types them as floating point, whole or not. 18446744073709551615 does not fit a
    // signed 64-bit integer, so it is refused outright and not pinned. The last row holds the byte
    // FF, which cannot occur in UTF-8 and makes the parser fail.
    const char* cases[] = {
        "",
        "null",
        "[]",
        R"("fullVPN")",
        R"({"selectedRoutes":[],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[]})",
        R"({"mode":"allTraffic","selectedRoutes":[],"bypassLocalNetworks":true})",
        R"({"mode":"FULLVPN","selectedRoutes":[],"bypassLocalNetworks":true})",
        R"({"mode":null,"selectedRoutes":[],"bypassLocalNetworks":true})",
        R"({"mode":1,"selectedRoutes":[],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":{},"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":null,"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[],"bypassLocalNetworks":1})",
        R"({"mode":"fullVPN","selectedRoutes":[],"bypassLocalNetworks":"true"})",
        R"({"mode":"fullVPN","selectedRoutes":[{"address":"10.0.0.0"}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[{"prefixLength":8}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":["10.0.0.0/8"],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[{"address":10,"prefixLength":8}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[{"address":"10.0.0.0","prefixLength":"8"}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[{"address":"10.0.0.0","prefixLength":8.0}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[{"address":"10.0.0.0","prefixLength":8e0}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[{"address":"10.0.0.0","prefixLength":18446744073709551615}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[{"address":"10.0.0.0","prefixLength":null}],"bypassLocalNetworks":true})",
        R"({"mode":"fullVPN","selectedRoutes":[],"bypassLocalNetworks":true} trailing)",
        R"({"mode":"fullVPN","selectedRoutes":[],"bypassLocalNetworks":true)",
        "{\"mode\":\"full\xFFVPN\",\"selectedRoutes\":[],\"bypassLocalNetworks\":true}",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(SplitTunnelPolicy::decodeJSON(json), std::nullopt);
    }
}

}  // namespace
}  // namespace zavo
